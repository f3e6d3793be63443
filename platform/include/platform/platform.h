/*
 * The whole firmware contract in one include, plus compile-time checks of the record layouts
 * that the apps and the firmware must agree on.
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
