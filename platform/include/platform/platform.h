/*
 * The whole firmware contract in one include, plus compile-time checks of the record layouts
 * that the apps and the firmware must agree on.
 *
 * Pointers, everywhere in the contract: a handle argument (FuriString*, View*, File*, ...)
 * must be a live handle of that type, returned by the firmware and not yet freed; a buffer
 * with a size must lie wholly in the app's memory; a string must end inside it. NULL is
 * accepted only for a callback (no callback), a context (handed back as is), a buffer of
 * size 0, and where a function says so (free, the log's tag, a thread's name, a "%s"
 * argument). Anything else faults, as the firmware would misread it.
 */
#pragma once

#include "platform/furi.h"
#include "platform/furi_hal.h"
#include "platform/gui.h"
#include "platform/notification.h"
#include "platform/storage.h"

#ifdef __cplusplus
#define PLATFORM_STATIC_ASSERT static_assert
#else
#define PLATFORM_STATIC_ASSERT _Static_assert
#endif

PLATFORM_STATIC_ASSERT(sizeof(InputEvent) == 8, "input event is 8 bytes");
PLATFORM_STATIC_ASSERT(offsetof(InputEvent, key) == 4, "key follows the sequence");
PLATFORM_STATIC_ASSERT(offsetof(InputEvent, type) == 5, "type follows the key");
PLATFORM_STATIC_ASSERT(offsetof(GpioPort, idr) == 0x10, "input data register at 0x10");
PLATFORM_STATIC_ASSERT(offsetof(GpioPin, pin) == sizeof(void*), "mask follows the port");
PLATFORM_STATIC_ASSERT(sizeof(FuriHalCortexTimer) == 8, "cycle-counter record is two words");
PLATFORM_STATIC_ASSERT(offsetof(FuriHalCortexTimer, value) == 4, "start is the first word");
