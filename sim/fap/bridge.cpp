// The import handlers: each takes its arguments from the guest's registers and stack as the
// AAPCS passes them, turns guest words into what the firmware takes, calls the same simulated
// firmware function the host build calls, and turns the result back. The table of names is
// generated from platform/ (imports.inc); each name is bridged from its own type:
//
// - a handle type (FuriString*, View*, ...) must be a live handle of that kind;
// - a record passed by pointer is read through its guest layout (a Layout below; a record
//   type without one does not compile);
// - a pointer followed by a size (size_t or uint16_t) is a buffer that must lie wholly in
//   guest memory, written by the firmware unless it is const;
// - const char* is a string that must end inside guest memory;
// - any other void* is a context the firmware only hands back.
//
// NULL is a fault for every pointer except callbacks, contexts and where platform/ says a
// function accepts it. The few functions that need more (the allocator, variadic formatting,
// a struct returned by value, threads, the crash call, records by name, buffers sized by
// their queue, strings handed out to the guest) have a Custom handler below.
#include "sim/fap/bridge.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "platform/platform.h"
#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/fap/callbacks.h"
#include "sim/fap/guest_memory.h"
#include "sim/gui/gui_service.h"

namespace sim::fap {
namespace {

template <typename T> struct HandleKind { static constexpr bool handle = false; };
#define HANDLE(type, kind)                                                                         \
    template <> struct HandleKind<type> {                                                          \
        static constexpr bool handle = true;                                                       \
        static constexpr Kind value = Kind::kind;                                                  \
    };
HANDLE(FuriString, string)
HANDLE(FuriMessageQueue, message_queue)
HANDLE(FuriThread, thread)
HANDLE(FuriStreamBuffer, stream_buffer)
HANDLE(ViewPort, view_port)
HANDLE(View, view)
HANDLE(ViewDispatcher, view_dispatcher)
HANDLE(Gui, gui)
HANDLE(Storage, storage)
HANDLE(NotificationApp, notification)
HANDLE(File, file)
HANDLE(Canvas, canvas)
#undef HANDLE

template <typename T> struct always_false : std::false_type {};

[[noreturn]] void argument_fault(const char* function, unsigned index, const std::string& what) {
    guest_fault(std::string(function) + ": argument " + std::to_string(index) + " " + what);
}

uint32_t guest_word(uint32_t address, const char* function, unsigned index) {
    uint32_t word;
    std::memcpy(&word, guest_span(address, 4, Access::read, function, index), 4);
    return word;
}

// Records passed by pointer, read from their guest layout (32-bit words, the device's
// alignment) into the host object the firmware takes.
template <typename T> struct Layout { static constexpr bool defined = false; };

// A pin: {GpioPort* port at 0, uint16_t pin at 4}. The firmware knows its pins by identity,
// so the guest's record must describe one of them: the port's device address and its mask.
template <> struct Layout<GpioPin> {
    static constexpr bool defined = true;
    static constexpr uint32_t size = 8;
    static const GpioPin* read(uint32_t address, const char* function, unsigned index) {
        if (address == 0 || (address & 3u) != 0) {
            argument_fault(function, index, "is " + describe_value(address) + ", not a pin");
        }
        const auto* bytes =
            static_cast<const uint8_t*>(guest_span(address, size, Access::read, function, index));
        uint32_t port;
        uint16_t mask;
        std::memcpy(&port, bytes, 4);
        std::memcpy(&mask, bytes + 4, 2);
        for (const GpioPin* pin : {&gpio_ext_pc0, &gpio_ext_pc1}) {
            if (port == PORT_CBASE && mask == pin->pin) {
                return pin;
            }
        }
        argument_fault(function, index, "is not a pin of this device");
    }
};

// Each guest sequence's host copy, for the rest of the device's run.
struct SequenceCopies {
    std::mutex mutex;
    std::map<std::vector<uint32_t>, std::unique_ptr<std::vector<const void*>>> copies;
};

// A sequence: a null-terminated array of 32-bit pointers to the firmware's exported messages.
// Sequences are constant data the notification thread reads while it plays; each guest
// sequence gets one host copy, kept for the rest of the run.
template <> struct Layout<const NotificationMessage*> {
    static constexpr bool defined = true;
    static const NotificationSequence* read(uint32_t address, const char* function,
                                            unsigned index) {
        if (address == 0 || (address & 3u) != 0) {
            argument_fault(function, index, "is " + describe_value(address) + ", not a sequence");
        }
        std::vector<uint32_t> words;
        for (uint32_t i = 0;; ++i) {
            uint32_t word = guest_word(address + 4 * i, function, index);
            words.push_back(word);
            if (word == 0) {
                break;
            }
            if (exported_object(word) == nullptr) {
                argument_fault(function, index,
                               "entry " + std::to_string(i) + " is " + describe_value(word) +
                                   ", not a notification message");
            }
            if (i > 256) {
                argument_fault(function, index, "is a sequence with no end");
            }
        }
        SequenceCopies& sequences = device_part<SequenceCopies>();
        std::lock_guard lock(sequences.mutex);
        auto& copy = sequences.copies[words];
        if (!copy) {
            copy = std::make_unique<std::vector<const void*>>();
            for (uint32_t word : words) {
                copy->push_back(word == 0 ? nullptr : exported_object(word));
            }
        }
        return reinterpret_cast<const NotificationSequence*>(copy->data());
    }
};

template <typename T>
constexpr bool is_size_v = std::is_same_v<T, size_t> || std::is_same_v<T, uint16_t>;

template <typename T>
constexpr bool is_bytes_v = std::is_same_v<T, void*> || std::is_same_v<T, const void*> ||
                            std::is_same_v<T, uint8_t*> || std::is_same_v<T, const uint8_t*>;

// One argument from its guest word (and the next one's, for a buffer's size).
template <typename T, typename Next>
T argument(uint32_t word, uint32_t next, const char* function, unsigned index) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return ThunkPool<T>::get(word);
    } else if constexpr (std::is_same_v<T, const char*>) {
        return guest_cstr(word, function, index);
    } else if constexpr (std::is_pointer_v<T> && HandleKind<Pointee>::handle) {
        return static_cast<T>(handle_object(word, HandleKind<Pointee>::value, function, index));
    } else if constexpr (is_bytes_v<T> && is_size_v<Next>) {
        constexpr Access access =
            std::is_const_v<std::remove_pointer_t<T>> ? Access::read : Access::write;
        // The size as the callee sees it: a uint16_t keeps the low half of its word.
        auto size = static_cast<uint32_t>(static_cast<Next>(next));
        return static_cast<T>(guest_span(word, size, access, function, index));
    } else if constexpr (std::is_same_v<T, void*> || std::is_same_v<T, const void*>) {
        return context_to_host(word);
    } else if constexpr (std::is_pointer_v<T> && std::is_array_v<Pointee>) {
        // An array of pointers (a notification sequence).
        using Element = std::remove_extent_t<Pointee>;
        static_assert(Layout<Element>::defined, "a record type needs a Layout in the bridge");
        return Layout<Element>::read(word, function, index);
    } else if constexpr (std::is_pointer_v<T>) {
        static_assert(Layout<Pointee>::defined, "a record type needs a Layout in the bridge");
        return Layout<Pointee>::read(word, function, index);
    } else if constexpr (std::is_same_v<T, bool>) {
        return (word & 0xFFu) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        // The guest's size_t is a word like every other integer of the contract.
        return static_cast<T>(word);
    } else {
        static_assert(always_false<T>::value, "argument type without a guest form");
    }
}

template <typename R> void result(Call& call, R value) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<R>>;
    if constexpr (std::is_pointer_v<R> && HandleKind<Pointee>::handle) {
        call.ret(value == nullptr ? 0 : handle_of(value, HandleKind<Pointee>::value));
    } else if constexpr (std::is_pointer_v<R>) {
        static_assert(std::is_void_v<Pointee>, "a record result needs a custom handler");
        call.ret(to_guest(value));
    } else if constexpr (std::is_same_v<R, bool>) {
        call.ret(value ? 1u : 0u);
    } else if constexpr (std::is_signed_v<R>) {
        call.ret(static_cast<uint32_t>(static_cast<int32_t>(value)));
    } else {
        static_assert(std::is_integral_v<R>, "result type without a guest form");
        call.ret(static_cast<uint32_t>(value));
    }
}

template <size_t I, typename... A> using At = std::tuple_element_t<I, std::tuple<A..., void>>;

template <auto F, typename R, typename... A, size_t... I>
void invoke(Call& call, [[maybe_unused]] const char* name, std::index_sequence<I...>) {
    // Every argument of the contract is one word; all are read before any is turned.
    [[maybe_unused]] uint32_t words[sizeof...(A) + 1] = {((void)I, call.word())...};
    std::tuple<A...> args{argument<A, At<I + 1, A...>>(words[I], words[I + 1], name,
                                                       static_cast<unsigned>(I + 1))...};
    if constexpr (std::is_void_v<R>) {
        std::apply(F, args);
    } else {
        result<R>(call, std::apply(F, args));
    }
}

template <auto F, typename R, typename... A>
void dispatch(Call& call, const char* name, R (*)(A...)) {
    invoke<F, R, A...>(call, name, std::index_sequence_for<A...>{});
}

template <auto F, typename R, typename... A>
void dispatch(Call& call, const char* name, R (*)(A...) noexcept) {
    invoke<F, R, A...>(call, name, std::index_sequence_for<A...>{});
}

template <typename R, typename P> P first_of(R (*)(P));

// Releasing an object ends its handle too: a later use is reported as a freed handle.
template <auto F> void dispatch_free(Call& call, const char* name) {
    using P = decltype(first_of(F));
    void* object = handle_object(call.r[0], HandleKind<std::remove_pointer_t<P>>::value, name, 1);
    dispatch<F>(call, name, F);
    handle_drop(object);
}

[[noreturn]] void too_large(const Call& call, const char* function, const std::string& what,
                            uint64_t size) {
    guest_crash(call, std::string(function) + ": " + what + " of " + std::to_string(size) +
                          " bytes is more than the device's memory");
}

void guest_malloc(Call& call) {
    uint32_t size = call.word();
    if (size > GUEST_MEMORY_LIMIT) {
        too_large(call, "malloc", "a block", size);
    }
    uint32_t address = heap_alloc(size);
    if (address == 0) {
        guest_crash(call, "malloc: out of memory (" + std::to_string(size) + " bytes asked)");
    }
    audit_acquire("block", host_span(address, 1),
                  "block of " + std::to_string(size) + " bytes not freed");
    call.ret(address);
}

void guest_free(Call& call) {
    uint32_t address = call.word();
    if (address == 0) {
        return;
    }
    void* host = host_span(address, 1);
    if (host == nullptr || !audit_release("block", host) || heap_free(address) == 0) {
        guest_crash(call, "free: argument 1 is " + describe_value(address) +
                              ", not a block allocated by malloc (or one freed twice)");
    }
}

// One printf conversion with the host's printf, into a string of the length it needs.
template <typename V> std::string format_one(const std::string& directive, V value) {
    int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    std::string piece(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(piece.data(), piece.size() + 1, directive.c_str(), value);
    return piece;
}

// printf conversions with their arguments taken as the AAPCS passes a variadic call's: each
// conversion is formatted alone with the host's printf and the pieces joined. Widths,
// precisions and the text itself are bounded by the device's memory, as the guest's format is
// untrusted: a larger one is a fault, not a host allocation.
std::string guest_format(Call& call, const char* format, const char* function) {
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (out.size() > GUEST_MEMORY_LIMIT) {
            too_large(call, function, "a formatted text", out.size());
        }
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        auto take_number = [&](const char* what) {
            uint64_t value = 0;
            if (*p == '*') {
                auto given = static_cast<int32_t>(call.word());
                value = given < 0 ? uint64_t{0} - static_cast<uint64_t>(given)
                                  : static_cast<uint64_t>(given);
                directive += std::to_string(given);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*p - '0'),
                                               uint64_t{1} << 40);
                    directive += *p++;
                }
            }
            if (value > GUEST_MEMORY_LIMIT) {
                too_large(call, function, what, value);
            }
        };
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            directive += *p++;
        }
        take_number("a width");
        if (*p == '.') {
            directive += *p++;
            take_number("a precision");
        }
        int longs = 0;
        bool half = false;
        while (*p != '\0' && std::strchr("hlzjtL", *p) != nullptr) {
            if (*p == 'l' || *p == 'j') {
                ++longs;
            } else if (*p == 'h') {
                half = true;
            }
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0') {
            out.append(start);
            break;
        }
        ++p;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value = longs >= 2 ? static_cast<long long>(call.dword())
                                         : static_cast<int32_t>(call.word());
            out += format_one(directive + "lld", value);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long value = longs >= 2 ? call.dword() : call.word();
            if (half && longs == 0) {
                value &= 0xFFFFu;
            }
            out += format_one(directive + "ll" + conversion, value);
            break;
        }
        case 'c':
            out += format_one(directive + "c", static_cast<int>(call.word()));
            break;
        case 'p':
            out += format_one("0x%x", call.word());
            break;
        case 's': {
            uint32_t address = call.word();
            const char* text = address == 0 ? "(null)" : guest_cstr(address, function, 0);
            out += format_one(directive + "s", text);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            uint64_t bits = call.dword();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            out += format_one(directive + conversion, value);
            break;
        }
        default:
            guest_crash(call,
                        std::string(function) + ": unsupported conversion '%" + conversion + "'");
        }
    }
    return out;
}

void guest_string_printf(Call& call) {
    auto* string =
        static_cast<FuriString*>(handle_object(call.word(), Kind::string, "furi_string_printf", 1));
    const char* format = guest_cstr(call.word(), "furi_string_printf", 2);
    std::string text = guest_format(call, format, "furi_string_printf");
    call.ret(static_cast<uint32_t>(furi_string_printf(string, "%s", text.c_str())));
}

void guest_log(Call& call) {
    auto level = static_cast<FuriLogLevel>(call.word());
    uint32_t tag_address = call.word();
    const char* tag = tag_address == 0 ? "" : guest_cstr(tag_address, "furi_log_print_format", 2);
    const char* format = guest_cstr(call.word(), "furi_log_print_format", 3);
    std::string text = guest_format(call, format, "furi_log_print_format");
    furi_log_print_format(level, tag, "%s", text.c_str());
}

void guest_string_push_back(Call& call) {
    auto* string = static_cast<FuriString*>(
        handle_object(call.word(), Kind::string, "furi_string_push_back", 1));
    auto character = static_cast<char>(call.word());
    if (furi_string_size(string) >= GUEST_MEMORY_LIMIT) {
        too_large(call, "furi_string_push_back", "a string", furi_string_size(string) + 1);
    }
    furi_string_push_back(string, character);
}

// Each string's text as the guest reads it: a guest copy made by furi_string_get_cstr, valid
// (as on the device) until the string changes.
struct TextCopy {
    uint32_t address = 0;
    uint32_t capacity = 0;
};
struct TextCopies {
    TextCopies() {
        // A new start has a new heap: the last start's copies are gone with it.
        on_launch_reset([] {
            TextCopies& t = device_part<TextCopies>();
            std::lock_guard lock(t.mutex);
            t.copies.clear();
        });
    }
    std::mutex mutex;
    std::unordered_map<const FuriString*, TextCopy> copies;
};

void guest_string_get_cstr(Call& call) {
    auto* string = static_cast<const FuriString*>(
        handle_object(call.word(), Kind::string, "furi_string_get_cstr", 1));
    const char* text = furi_string_get_cstr(string);
    uint32_t size = static_cast<uint32_t>(std::strlen(text) + 1);
    TextCopies& texts = device_part<TextCopies>();
    std::lock_guard lock(texts.mutex);
    TextCopy& copy = texts.copies[string];
    if (copy.capacity < size) {
        if (copy.address != 0) {
            heap_free(copy.address);
        }
        copy.capacity = size < 32 ? 32 : size * 2;
        copy.address = heap_alloc(copy.capacity);
        if (copy.address == 0) {
            guest_crash(call, "furi_string_get_cstr: out of memory");
        }
    }
    std::memcpy(host_span(copy.address, size), text, size);
    call.ret(copy.address);
}

void guest_string_free(Call& call) {
    auto* string =
        static_cast<FuriString*>(handle_object(call.word(), Kind::string, "furi_string_free", 1));
    {
        TextCopies& texts = device_part<TextCopies>();
        std::lock_guard lock(texts.mutex);
        auto found = texts.copies.find(string);
        if (found != texts.copies.end()) {
            heap_free(found->second.address);
            texts.copies.erase(found);
        }
    }
    furi_string_free(string);
    handle_drop(string);
}

void guest_timer_get(Call& call) {
    // An 8-byte record {start, value} comes back through the hidden pointer in r0.
    uint32_t out = call.word();
    uint32_t timeout = call.word();
    FuriHalCortexTimer timer = furi_hal_cortex_timer_get(timeout);
    uint32_t words[2] = {timer.start, timer.value};
    std::memcpy(guest_span(out, sizeof words, Access::write, "furi_hal_cortex_timer_get", 0), words,
                sizeof words);
    call.ret(out);
}

// The records a package may open, with the kind their handle has.
void guest_record_open(Call& call) {
    const char* name = guest_cstr(call.word(), "furi_record_open", 1);
    static const std::pair<const char*, Kind> records[] = {
        {"gui", Kind::gui}, {"storage", Kind::storage}, {"notification", Kind::notification}};
    for (const auto& [record, kind] : records) {
        if (std::strcmp(name, record) == 0) {
            call.ret(handle_of(furi_record_open(name), kind));
            return;
        }
    }
    guest_crash(call, std::string("furi_record_open: no record named \"") + name + "\"");
}

// A message is as long as the queue's messages.
void guest_queue_put(Call& call) {
    const char* name = "furi_message_queue_put";
    auto* queue =
        static_cast<FuriMessageQueue*>(handle_object(call.word(), Kind::message_queue, name, 1));
    uint32_t message = call.word();
    uint32_t timeout = call.word();
    const void* bytes = guest_span(message, queue_message_size(queue), Access::read, name, 2);
    result<FuriStatus>(call, furi_message_queue_put(queue, bytes, timeout));
}

void guest_queue_get(Call& call) {
    const char* name = "furi_message_queue_get";
    auto* queue =
        static_cast<FuriMessageQueue*>(handle_object(call.word(), Kind::message_queue, name, 1));
    uint32_t message = call.word();
    uint32_t timeout = call.word();
    void* bytes = guest_span(message, queue_message_size(queue), Access::write, name, 2);
    result<FuriStatus>(call, furi_message_queue_get(queue, bytes, timeout));
}

void guest_queue_alloc(Call& call) {
    uint64_t count = call.r[0];
    uint64_t size = call.r[1];
    if (count * size > GUEST_MEMORY_LIMIT) {
        too_large(call, "furi_message_queue_alloc", "a queue", count * size);
    }
    dispatch<furi_message_queue_alloc>(call, "furi_message_queue_alloc", furi_message_queue_alloc);
}

void guest_stream_buffer_alloc(Call& call) {
    if (call.r[0] > GUEST_MEMORY_LIMIT) {
        too_large(call, "furi_stream_buffer_alloc", "a stream buffer", call.r[0]);
    }
    dispatch<furi_stream_buffer_alloc>(call, "furi_stream_buffer_alloc", furi_stream_buffer_alloc);
}

void guest_allocate_model(Call& call) {
    if (call.r[2] > GUEST_MEMORY_LIMIT) {
        too_large(call, "view_allocate_model", "a model", call.r[2]);
    }
    dispatch<view_allocate_model>(call, "view_allocate_model", view_allocate_model);
}

// The firmware only reads what it sends.
void guest_uart_tx(Call& call) {
    auto channel = static_cast<FuriHalUartId>(call.word());
    uint32_t buffer = call.word();
    uint32_t size = call.word();
    auto* bytes =
        static_cast<uint8_t*>(guest_span(buffer, size, Access::read, "furi_hal_uart_tx", 2));
    furi_hal_uart_tx(channel, bytes, size);
}

// A thread id is the thread's handle.
void guest_thread_flags_set(Call& call) {
    void* thread = handle_object(call.word(), Kind::thread, "furi_thread_flags_set", 1);
    uint32_t flags = call.word();
    call.ret(furi_thread_flags_set(thread, flags));
}

// A guest thread's body: the host thread runs it on a guest stack of the size it asked for.
struct GuestThread {
    uint32_t function;
    uint32_t context;
    std::string name;
    uint32_t stack;
};
struct GuestThreads {
    std::mutex mutex;
    std::unordered_map<FuriThread*, std::unique_ptr<GuestThread>> records;
};

int32_t run_guest_thread(void* record) {
    auto* thread = static_cast<GuestThread*>(record);
    set_thread_stack(thread->name, thread->stack);
    uint32_t result = enter_guest(thread->function, &thread->context, 1);
    release_thread_stack();
    return static_cast<int32_t>(result);
}

void guest_thread_alloc_ex(Call& call) {
    uint32_t name_address = call.word();
    const char* name = name_address == 0 ? "" : guest_cstr(name_address, "furi_thread_alloc_ex", 1);
    uint32_t stack = call.word();
    uint32_t function = call.word();
    uint32_t context = call.word();
    if (stack == 0 || stack > STACK_MAX) {
        guest_crash(call, "furi_thread_alloc_ex: thread \"" + std::string(name) +
                              "\": a stack of " + std::to_string(stack) +
                              " bytes cannot be given (at most " + std::to_string(STACK_MAX) + ")");
    }
    if (function == 0) {
        guest_crash(call, "furi_thread_alloc_ex: argument 3 is NULL, not a function");
    }
    auto record = std::make_unique<GuestThread>(GuestThread{function, context, name, stack});
    FuriThread* thread = furi_thread_alloc_ex(name, stack, run_guest_thread, record.get());
    {
        GuestThreads& threads = device_part<GuestThreads>();
        std::lock_guard lock(threads.mutex);
        threads.records[thread] = std::move(record);
    }
    call.ret(handle_of(thread, Kind::thread));
}

void guest_thread_free(Call& call) {
    auto* thread =
        static_cast<FuriThread*>(handle_object(call.word(), Kind::thread, "furi_thread_free", 1));
    furi_thread_free(thread);
    handle_drop(thread);
    GuestThreads& threads = device_part<GuestThreads>();
    std::lock_guard lock(threads.mutex);
    threads.records.erase(thread);
}

void guest_crash_call(Call& call) {
    uint32_t code = call.r12();
    std::string what = code == FURI_CRASH_CHECK_FAILED
                           ? std::string("furi_crash: check failed")
                           : "furi_crash with message code " + std::to_string(code);
    guest_crash(call, what);
}

void guest_strlen(Call& call) {
    call.ret(static_cast<uint32_t>(std::strlen(guest_cstr(call.word(), "strlen", 1))));
}

void* guest_model_alloc(size_t size) {
    uint32_t address = heap_alloc(static_cast<uint32_t>(size));
    if (address == 0) {
        guest_fault("view_allocate_model: out of memory");
    }
    return host_span(address, 1);
}

void guest_model_free(void* model) {
    if (model != nullptr) {
        heap_free(guest_address(model));
    }
}

// The firmware's exported data, each with the guest copy of its layout.
uint32_t data_copy(const GpioPin& pin) {
    // {port, mask}: the port is the register block's device address in guest space.
    uint8_t bytes[8] = {};
    uint32_t port = PORT_CBASE;
    std::memcpy(bytes, &port, 4);
    std::memcpy(bytes + 4, &pin.pin, 2);
    return export_data(&pin, bytes, sizeof bytes);
}

uint32_t data_copy(const NotificationMessage& message) {
    // The messages' layout is the firmware's business: the guest only takes their addresses.
    uint8_t bytes[8] = {};
    return export_data(&message, bytes, sizeof bytes);
}

// Functions bridged by hand; every other one goes through dispatch.
template <auto F> constexpr ImportHandler custom = nullptr;
#define CUSTOM(f, h) template <> constexpr ImportHandler custom<&f> = &h;
CUSTOM(__furi_crash, guest_crash_call)
CUSTOM(free, guest_free)
CUSTOM(furi_hal_cortex_timer_get, guest_timer_get)
CUSTOM(furi_hal_uart_tx, guest_uart_tx)
CUSTOM(furi_log_print_format, guest_log)
CUSTOM(furi_message_queue_alloc, guest_queue_alloc)
CUSTOM(furi_message_queue_get, guest_queue_get)
CUSTOM(furi_message_queue_put, guest_queue_put)
CUSTOM(furi_record_open, guest_record_open)
CUSTOM(furi_stream_buffer_alloc, guest_stream_buffer_alloc)
CUSTOM(furi_string_free, guest_string_free)
CUSTOM(furi_string_get_cstr, guest_string_get_cstr)
CUSTOM(furi_string_printf, guest_string_printf)
CUSTOM(furi_string_push_back, guest_string_push_back)
CUSTOM(furi_thread_alloc_ex, guest_thread_alloc_ex)
CUSTOM(furi_thread_flags_set, guest_thread_flags_set)
CUSTOM(furi_thread_free, guest_thread_free)
CUSTOM(malloc, guest_malloc)
CUSTOM(strlen, guest_strlen)
CUSTOM(view_allocate_model, guest_allocate_model)
#undef CUSTOM

// Functions whose first argument they release.
template <auto F> constexpr bool releases = false;
#define RELEASES(f) template <> constexpr bool releases<&f> = true;
RELEASES(furi_message_queue_free)
RELEASES(furi_stream_buffer_free)
RELEASES(storage_file_free)
RELEASES(view_dispatcher_free)
RELEASES(view_free)
RELEASES(view_port_free)
#undef RELEASES

template <auto F> void bridge(Call& call, const char* name) {
    if constexpr (custom<F> != nullptr) {
        custom<F>(call);
    } else if constexpr (releases<F>) {
        dispatch_free<F>(call, name);
    } else {
        dispatch<F>(call, name, F);
    }
}

} // namespace

namespace {

// The device's table: its data objects' copies are in the device's guest memory.
struct ExportTable {
    ExportTable() {
#define FUNCTION(f) table.push_back({#f, [](Call& call) { bridge<&f>(call, #f); }, 0});
#define DATA(d) table.push_back({#d, nullptr, data_copy(d)});
#include "sim/fap/imports.inc"
#undef FUNCTION
#undef DATA
    }
    std::vector<Export> table;
};

} // namespace

const std::vector<Export>& firmware_exports() {
    return device_part<ExportTable>().table;
}

void make_bridge_tables() {
    firmware_exports();
    device_part<SequenceCopies>();
    device_part<TextCopies>();
    device_part<GuestThreads>();
}

void use_guest_models() {
    gui::set_model_memory(guest_model_alloc, guest_model_free);
}

} // namespace sim::fap
