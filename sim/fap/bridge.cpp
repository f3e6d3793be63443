// The import handlers: each takes its arguments from the guest's registers and stack as the
// AAPCS passes them, turns guest pointers into host ones (guest memory, exported objects,
// handles), calls the same simulated firmware function the host build calls, and turns the
// result back. Most are generated from the function's own type; the few that are not (the
// allocator, variadic formatting, a struct returned by value, threads, the crash call, strings
// handed out to the guest) are written out below.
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
#include "sim/device.h"
#include "sim/fap/callbacks.h"
#include "sim/fap/guest_memory.h"
#include "sim/gui/gui_service.h"

namespace sim::fap {
namespace {

std::mutex sequences_mutex;

// Sequences are constant data the notification thread reads while it plays; each guest
// sequence gets one host copy, kept for the rest of the run.
const NotificationSequence* translate_sequence(uint32_t address, const char* function) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0;; ++i) {
        uint32_t word;
        std::memcpy(&word, guest_buffer(address + 4 * i, 4, function), 4);
        words.push_back(word);
        if (word == 0) {
            break;
        }
        if (i > 256) {
            halt(std::string(function) + ": the sequence has no end");
        }
    }
    static std::map<std::vector<uint32_t>, std::unique_ptr<std::vector<const void*>>> copies;
    std::lock_guard lock(sequences_mutex);
    auto& copy = copies[words];
    if (!copy) {
        copy = std::make_unique<std::vector<const void*>>();
        for (uint32_t word : words) {
            copy->push_back(to_host(word, function));
        }
    }
    return reinterpret_cast<const NotificationSequence*>(copy->data());
}

template <typename T> T argument(Call& call, const char* function) {
    if constexpr (std::is_same_v<T, const NotificationSequence*>) {
        return translate_sequence(call.word(), function);
    } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return ThunkPool<T>::get(call.word());
    } else if constexpr (std::is_same_v<T, const char*>) {
        uint32_t address = call.word();
        return address == 0 ? nullptr : guest_cstr(address, function);
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<T>(to_host(call.word(), function));
    } else if constexpr (std::is_same_v<T, bool>) {
        return (call.word() & 0xFFu) != 0;
    } else {
        // The guest's size_t is a word like every other integer of the contract.
        static_assert(std::is_integral_v<T>, "argument type without a guest form");
        return static_cast<T>(call.word());
    }
}

template <typename R> void result(Call& call, R value) {
    if constexpr (std::is_pointer_v<R>) {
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

template <auto F, typename R, typename... A>
void invoke(Call& call, [[maybe_unused]] const char* name) {
    std::tuple<A...> args{argument<A>(call, name)...};
    if constexpr (std::is_void_v<R>) {
        std::apply(F, args);
    } else {
        result<R>(call, std::apply(F, args));
    }
}

template <auto F, typename R, typename... A>
void dispatch(Call& call, const char* name, R (*)(A...)) {
    invoke<F, R, A...>(call, name);
}

template <auto F, typename R, typename... A>
void dispatch(Call& call, const char* name, R (*)(A...) noexcept) {
    invoke<F, R, A...>(call, name);
}

// A free function: once the firmware has released the object its handle is gone too.
template <auto F> void dispatch_free(Call& call, const char* name) {
    void* object = to_host(call.r[0], name);
    dispatch<F>(call, name, F);
    if (object != nullptr) {
        handle_drop(object);
    }
}

void guest_malloc(Call& call) {
    uint32_t size = call.word();
    uint32_t address = heap_alloc(size);
    if (address == 0) {
        halt("out of memory");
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
        halt("free: block was not allocated by malloc or was freed twice");
    }
}

// printf conversions with their arguments taken as the AAPCS passes a variadic call's: each
// conversion is formatted alone with the host's printf and the pieces joined.
std::string guest_format(Call& call, const char* format, const char* function) {
    std::string out;
    const char* p = format;
    while (*p != '\0') {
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
        auto take_number = [&] {
            if (*p == '*') {
                directive += std::to_string(static_cast<int32_t>(call.word()));
                ++p;
                return;
            }
            while (*p >= '0' && *p <= '9') {
                directive += *p++;
            }
        };
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            directive += *p++;
        }
        take_number();
        if (*p == '.') {
            directive += *p++;
            take_number();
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
        char text[512];
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value = longs >= 2 ? static_cast<long long>(call.dword())
                                         : static_cast<int32_t>(call.word());
            std::snprintf(text, sizeof text, (directive + "lld").c_str(), value);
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
            std::snprintf(text, sizeof text, (directive + "ll" + conversion).c_str(), value);
            break;
        }
        case 'c':
            std::snprintf(text, sizeof text, (directive + "c").c_str(),
                          static_cast<int>(call.word()));
            break;
        case 'p':
            std::snprintf(text, sizeof text, "0x%x", call.word());
            break;
        case 's': {
            uint32_t address = call.word();
            const char* s = address == 0 ? "(null)" : guest_cstr(address, function);
            int n = std::snprintf(nullptr, 0, (directive + "s").c_str(), s);
            std::string piece(static_cast<size_t>(n > 0 ? n : 0), '\0');
            std::snprintf(piece.data(), piece.size() + 1, (directive + "s").c_str(), s);
            out += piece;
            continue;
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
            std::snprintf(text, sizeof text, (directive + conversion).c_str(), value);
            break;
        }
        default:
            halt(std::string(function) + ": unsupported conversion '%" + conversion + "'");
        }
        out += text;
    }
    return out;
}

void guest_string_printf(Call& call) {
    auto* string = static_cast<FuriString*>(to_host(call.word(), "furi_string_printf"));
    const char* format = guest_cstr(call.word(), "furi_string_printf");
    std::string text = guest_format(call, format, "furi_string_printf");
    call.ret(static_cast<uint32_t>(furi_string_printf(string, "%s", text.c_str())));
}

void guest_log(Call& call) {
    auto level = static_cast<FuriLogLevel>(call.word());
    uint32_t tag_address = call.word();
    const char* tag = tag_address == 0 ? "" : guest_cstr(tag_address, "furi_log_print_format");
    const char* format = guest_cstr(call.word(), "furi_log_print_format");
    std::string text = guest_format(call, format, "furi_log_print_format");
    furi_log_print_format(level, tag, "%s", text.c_str());
}

// Each string's text as the guest reads it: a guest copy made by furi_string_get_cstr, valid
// (as on the device) until the string changes.
struct TextCopy {
    uint32_t address = 0;
    uint32_t capacity = 0;
};
std::mutex texts_mutex;
std::unordered_map<const FuriString*, TextCopy>& texts() {
    static auto* instance = new std::unordered_map<const FuriString*, TextCopy>;
    return *instance;
}

void guest_string_get_cstr(Call& call) {
    auto* string = static_cast<const FuriString*>(to_host(call.word(), "furi_string_get_cstr"));
    const char* text = furi_string_get_cstr(string);
    uint32_t size = static_cast<uint32_t>(std::strlen(text) + 1);
    std::lock_guard lock(texts_mutex);
    TextCopy& copy = texts()[string];
    if (copy.capacity < size) {
        if (copy.address != 0) {
            heap_free(copy.address);
        }
        copy.capacity = size < 32 ? 32 : size * 2;
        copy.address = heap_alloc(copy.capacity);
        if (copy.address == 0) {
            halt("out of memory");
        }
    }
    std::memcpy(host_span(copy.address, size), text, size);
    call.ret(copy.address);
}

void guest_string_free(Call& call) {
    uint32_t handle = call.r[0];
    auto* string = static_cast<FuriString*>(to_host(call.word(), "furi_string_free"));
    {
        std::lock_guard lock(texts_mutex);
        auto found = texts().find(string);
        if (found != texts().end()) {
            heap_free(found->second.address);
            texts().erase(found);
        }
    }
    furi_string_free(string);
    if (handle != 0) {
        handle_drop(string);
    }
}

void guest_timer_get(Call& call) {
    // An 8-byte record comes back through the hidden pointer in r0.
    uint32_t out = call.word();
    uint32_t timeout = call.word();
    FuriHalCortexTimer timer = furi_hal_cortex_timer_get(timeout);
    std::memcpy(guest_buffer(out, sizeof timer, "furi_hal_cortex_timer_get"), &timer, sizeof timer);
    call.ret(out);
}

// A guest thread's body: the host thread runs it on a guest stack of the size it asked for.
struct GuestThread {
    uint32_t function;
    uint32_t context;
    std::string name;
    uint32_t stack;
};
std::mutex threads_mutex;
std::unordered_map<FuriThread*, std::unique_ptr<GuestThread>>& guest_threads() {
    static auto* instance = new std::unordered_map<FuriThread*, std::unique_ptr<GuestThread>>;
    return *instance;
}

int32_t run_guest_thread(void* record) {
    auto* thread = static_cast<GuestThread*>(record);
    set_thread_stack(thread->name, thread->stack);
    uint32_t result = enter_guest(thread->function, &thread->context, 1);
    release_thread_stack();
    return static_cast<int32_t>(result);
}

void guest_thread_alloc_ex(Call& call) {
    uint32_t name_address = call.word();
    const char* name = name_address == 0 ? "" : guest_cstr(name_address, "furi_thread_alloc_ex");
    uint32_t stack = call.word();
    uint32_t function = call.word();
    uint32_t context = call.word();
    if (stack == 0 || stack > STACK_MAX) {
        halt("furi_thread_alloc_ex: thread \"" + std::string(name) + "\": a stack of " +
             std::to_string(stack) + " bytes cannot be given (at most " +
             std::to_string(STACK_MAX) + ")");
    }
    auto record = std::make_unique<GuestThread>(GuestThread{function, context, name, stack});
    FuriThread* thread = furi_thread_alloc_ex(name, stack, run_guest_thread, record.get());
    {
        std::lock_guard lock(threads_mutex);
        guest_threads()[thread] = std::move(record);
    }
    call.ret(to_guest(thread));
}

void guest_thread_free(Call& call) {
    auto* thread = static_cast<FuriThread*>(to_host(call.word(), "furi_thread_free"));
    furi_thread_free(thread);
    handle_drop(thread);
    std::lock_guard lock(threads_mutex);
    guest_threads().erase(thread);
}

void guest_crash_call(Call& call) {
    std::string what = call.r12 == FURI_CRASH_CHECK_FAILED
                           ? std::string("furi_crash: check failed")
                           : "furi_crash with message code " + std::to_string(call.r12);
    guest_crash(call, what);
}

void guest_strlen(Call& call) {
    call.ret(static_cast<uint32_t>(std::strlen(guest_cstr(call.word(), "strlen"))));
}

void* guest_model_alloc(size_t size) {
    uint32_t address = heap_alloc(static_cast<uint32_t>(size));
    if (address == 0) {
        halt("view_allocate_model: out of memory");
    }
    return host_span(address, 1);
}

void guest_model_free(void* model) {
    if (model != nullptr) {
        heap_free(guest_address(model));
    }
}

uint32_t pin_copy(const GpioPin* pin) {
    // {port, mask}: the port is the register block's device address in guest space.
    uint8_t bytes[8] = {};
    uint32_t port = PORT_CBASE;
    std::memcpy(bytes, &port, 4);
    std::memcpy(bytes + 4, &pin->pin, 2);
    return export_data(pin, bytes, sizeof bytes);
}

uint32_t message_copy(const NotificationMessage* message) {
    // The messages' layout is the firmware's business: the guest only takes their addresses.
    uint8_t bytes[8] = {};
    return export_data(message, bytes, sizeof bytes);
}

#define FUNCTION(f)                                                                                \
    {                                                                                              \
#f, [](Call & call) { dispatch<f>(call, #f, f); }, 0                                       \
    }
#define FREE(f)                                                                                    \
    {                                                                                              \
#f, [](Call & call) { dispatch_free<f>(call, #f); }, 0                                     \
    }
#define CUSTOM(f, h)                                                                               \
    { #f, &h, 0 }

} // namespace

const std::vector<Export>& firmware_exports() {
    static const std::vector<Export>* table = [] {
        auto* t = new std::vector<Export>{
            CUSTOM(__furi_crash, guest_crash_call),
            FUNCTION(canvas_clear),
            FUNCTION(canvas_current_font_height),
            FUNCTION(canvas_draw_box),
            FUNCTION(canvas_draw_circle),
            FUNCTION(canvas_draw_str),
            FUNCTION(canvas_draw_str_aligned),
            FUNCTION(canvas_set_color),
            FUNCTION(canvas_set_font),
            FUNCTION(canvas_string_width),
            CUSTOM(free, guest_free),
            FUNCTION(furi_hal_console_disable),
            FUNCTION(furi_hal_console_enable),
            CUSTOM(furi_hal_cortex_timer_get, guest_timer_get),
            FUNCTION(furi_hal_gpio_add_int_callback),
            FUNCTION(furi_hal_gpio_init),
            FUNCTION(furi_hal_gpio_remove_int_callback),
            FUNCTION(furi_hal_uart_set_br),
            FUNCTION(furi_hal_uart_set_irq_cb),
            FUNCTION(furi_hal_uart_tx),
            CUSTOM(furi_log_print_format, guest_log),
            FUNCTION(furi_message_queue_alloc),
            FREE(furi_message_queue_free),
            FUNCTION(furi_message_queue_get),
            FUNCTION(furi_message_queue_put),
            FUNCTION(furi_record_close),
            FUNCTION(furi_record_open),
            FUNCTION(furi_stream_buffer_alloc),
            FREE(furi_stream_buffer_free),
            FUNCTION(furi_stream_buffer_receive),
            FUNCTION(furi_stream_buffer_send),
            FUNCTION(furi_string_alloc),
            CUSTOM(furi_string_free, guest_string_free),
            CUSTOM(furi_string_get_cstr, guest_string_get_cstr),
            CUSTOM(furi_string_printf, guest_string_printf),
            FUNCTION(furi_string_push_back),
            FUNCTION(furi_string_reset),
            FUNCTION(furi_string_size),
            CUSTOM(furi_thread_alloc_ex, guest_thread_alloc_ex),
            FUNCTION(furi_thread_flags_set),
            FUNCTION(furi_thread_flags_wait),
            CUSTOM(furi_thread_free, guest_thread_free),
            FUNCTION(furi_thread_get_id),
            FUNCTION(furi_thread_join),
            FUNCTION(furi_thread_start),
            {"gpio_ext_pc0", nullptr, pin_copy(&gpio_ext_pc0)},
            {"gpio_ext_pc1", nullptr, pin_copy(&gpio_ext_pc1)},
            FUNCTION(gui_add_view_port),
            FUNCTION(gui_remove_view_port),
            CUSTOM(malloc, guest_malloc),
            {"message_delay_10", nullptr, message_copy(&message_delay_10)},
            {"message_display_backlight_on", nullptr, message_copy(&message_display_backlight_on)},
            {"message_green_255", nullptr, message_copy(&message_green_255)},
            FUNCTION(notification_message),
            FUNCTION(storage_file_alloc),
            FUNCTION(storage_file_close),
            FREE(storage_file_free),
            FUNCTION(storage_file_open),
            FUNCTION(storage_file_write),
            CUSTOM(strlen, guest_strlen),
            FUNCTION(view_alloc),
            FUNCTION(view_allocate_model),
            FUNCTION(view_commit_model),
            FUNCTION(view_dispatcher_add_view),
            FUNCTION(view_dispatcher_alloc),
            FUNCTION(view_dispatcher_attach_to_gui),
            FUNCTION(view_dispatcher_enable_queue),
            FREE(view_dispatcher_free),
            FUNCTION(view_dispatcher_remove_view),
            FUNCTION(view_dispatcher_run),
            FUNCTION(view_dispatcher_switch_to_view),
            FREE(view_free),
            FUNCTION(view_get_model),
            FUNCTION(view_port_alloc),
            FUNCTION(view_port_draw_callback_set),
            FUNCTION(view_port_enabled_set),
            FREE(view_port_free),
            FUNCTION(view_port_input_callback_set),
            FUNCTION(view_port_update),
            FUNCTION(view_set_draw_callback),
            FUNCTION(view_set_input_callback),
            FUNCTION(view_set_previous_callback),
        };
        return t;
    }();
    return *table;
}

void use_guest_models() {
    gui::set_model_memory(guest_model_alloc, guest_model_free);
}

} // namespace sim::fap
