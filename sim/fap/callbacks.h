// Host function pointers that stand for guest functions. The firmware stores and calls plain
// function pointers; for each callback type there is a small pool of host thunks, each bound
// to one guest function, that enter the guest with the arguments turned into guest words:
// an input event is copied onto the guest stack in its guest layout, a canvas is a handle of
// its kind, other pointers (contexts, models) go through to_guest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/gui.h"
#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/fap/core.h"
#include "sim/fap/guest_memory.h"

namespace sim::fap {

// Distinct guest functions a package may register per callback type.
constexpr size_t THUNKS_PER_TYPE = 16;

// An input event's guest layout: {uint32_t sequence at 0, key at 4, type at 5, 2 reserved}.
inline void input_event_layout(const InputEvent& event, uint8_t (&bytes)[8]) {
    std::memcpy(bytes, &event.sequence, 4);
    bytes[4] = event.key;
    bytes[5] = event.type;
    bytes[6] = 0;
    bytes[7] = 0;
}

template <typename T> uint32_t thunk_argument(T value, std::optional<GuestStackData>& event) {
    if constexpr (std::is_same_v<T, InputEvent*>) {
        uint8_t bytes[8];
        input_event_layout(*value, bytes);
        event.emplace(bytes, static_cast<uint32_t>(sizeof bytes));
        return event->address();
    } else if constexpr (std::is_same_v<T, Canvas*>) {
        return handle_of(value, Kind::canvas);
    } else if constexpr (std::is_same_v<T, void*>) {
        return to_guest(value);
    } else {
        static_assert(std::is_integral_v<T>, "a callback argument type needs a guest form");
        return static_cast<uint32_t>(value);
    }
}

template <typename R> R thunk_result(uint32_t r0) {
    if constexpr (std::is_void_v<R>) {
        (void)r0;
    } else if constexpr (std::is_same_v<R, bool>) {
        return (r0 & 0xFFu) != 0;
    } else {
        return static_cast<R>(r0);
    }
}

template <typename FP> struct ThunkPool;

template <typename R, typename... A> struct ThunkPool<R (*)(A...)> {
    using Pointer = R (*)(A...);

    // The guest function behind each thunk, in the calling device: the thunks are shared code,
    // their bindings are the device's. A new start of the package binds its callbacks afresh.
    struct Bindings {
        Bindings() { on_launch_reset(&reset); }
        std::atomic<uint32_t> guest[THUNKS_PER_TYPE] = {};
        std::mutex mutex;
    };

    static Bindings& bindings() { return device_part<Bindings>(); }

    template <size_t I> static R thunk(A... args) {
        std::optional<GuestStackData> event;
        uint32_t words[sizeof...(A) + 1] = {thunk_argument<A>(args, event)...};
        uint32_t r0 =
            enter_guest(bindings().guest[I].load(std::memory_order_acquire), words, sizeof...(A));
        return thunk_result<R>(r0);
    }

    template <size_t... I> static Pointer at(size_t index, std::index_sequence<I...>) {
        static constexpr Pointer table[] = {&thunk<I>...};
        return table[index];
    }

    static void reset() {
        Bindings& b = bindings();
        std::lock_guard lock(b.mutex);
        for (auto& slot : b.guest) {
            slot.store(0, std::memory_order_release);
        }
    }

    // The host pointer for a guest function (0 gives null); the same function, the same thunk.
    static Pointer get(uint32_t function) {
        if (function == 0) {
            return nullptr;
        }
        Bindings& b = bindings();
        std::lock_guard lock(b.mutex);
        for (size_t i = 0; i < THUNKS_PER_TYPE; ++i) {
            uint32_t held = b.guest[i].load(std::memory_order_relaxed);
            if (held == function || held == 0) {
                b.guest[i].store(function, std::memory_order_release);
                return at(i, std::make_index_sequence<THUNKS_PER_TYPE>{});
            }
        }
        guest_fault("a package registered more than " + std::to_string(THUNKS_PER_TYPE) +
                    " different callbacks of one type");
    }
};

} // namespace sim::fap
