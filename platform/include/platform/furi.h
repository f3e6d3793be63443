/*
 * Core firmware services: records, memory, strings, log, threads and thread flags, message
 * queues, byte stream buffers and the crash call.
 *
 * This is the firmware's C interface as the apps see it, and nothing else: no implementation
 * lives here. On the handheld every name is bound at load time against the firmware's export
 * table; on the host the simulated firmware in sim/ defines the same names.
 *
 * Contexts named below: "thread" is any firmware thread (an app's own thread or one it
 * started), "GUI thread" the GUI service's thread, "interrupt" an interrupt handler.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* The C library's own declarations of malloc and free are noexcept in C++; these must match. */
#define FURI_NOEXCEPT noexcept
#else
#define FURI_NOEXCEPT
#endif

/* Timeouts are 32-bit tick counts; these two have fixed meanings everywhere. */
#define FURI_WAIT_FOREVER 0xFFFFFFFFu
#define FURI_NO_WAIT 0u

/* Status results: 0 is success, anything else a failure. */
typedef int32_t FuriStatus;
#define FURI_STATUS_OK 0
#define FURI_STATUS_ERROR_TIMEOUT (-2)
#define FURI_STATUS_ERROR_RESOURCE (-3)
#define FURI_STATUS_ERROR_PARAMETER (-4)

/* Records: named services ("gui", "storage", "notification").
 * furi_record_open: thread. Returns the service's handle, never null; waits until it exists.
 * furi_record_close: thread. Gives back one reference taken by furi_record_open. */
void* furi_record_open(const char* name);
void furi_record_close(const char* name);

/* Memory. malloc: thread. Returns a zero-filled block of at least size bytes, never null (the
 * firmware halts when memory runs out). free: thread; accepts null. */
void* malloc(size_t size) FURI_NOEXCEPT;
void free(void* block) FURI_NOEXCEPT;

/* Strings: owned handles with a growable zero-terminated buffer. All calls: thread or GUI
 * thread, never interrupt (they may allocate). */
typedef struct FuriString FuriString;

/* Returns a new empty string, owned by the caller until furi_string_free. */
FuriString* furi_string_alloc(void);
void furi_string_free(FuriString* string);
/* Replaces the content with the formatted text (printf rules; floats arrive as double).
 * Returns the new length in bytes. */
int furi_string_printf(FuriString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Returns the zero-terminated text, owned by the string, valid until its next change. */
const char* furi_string_get_cstr(const FuriString* string);
/* Returns the length in bytes, terminator not counted. */
size_t furi_string_size(const FuriString* string);
/* Empties the string, keeping its buffer. */
void furi_string_reset(FuriString* string);
/* Appends one character. */
void furi_string_push_back(FuriString* string, char character);

/* Log. furi_log_print_format: thread or GUI thread. Prints one line tagged with the level's
 * letter and the tag (null: no tag); levels above the log's current level are dropped. */
typedef uint8_t FuriLogLevel;
#define FURI_LOG_LEVEL_ERROR 2u
#define FURI_LOG_LEVEL_WARN 3u
#define FURI_LOG_LEVEL_INFO 4u
#define FURI_LOG_LEVEL_DEBUG 5u
#define FURI_LOG_LEVEL_TRACE 6u
void furi_log_print_format(FuriLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Threads. Every call: thread, except furi_thread_get_id (also interrupt). */
typedef struct FuriThread FuriThread;
typedef void* FuriThreadId;
typedef int32_t (*FuriThreadCallback)(void* context);

/* Returns a new thread, not yet started, that will run callback(context) on a stack of
 * stack_size bytes. The name is copied (null: no name); callback must not be null. */
FuriThread* furi_thread_alloc_ex(const char* name, uint32_t stack_size, FuriThreadCallback callback,
                                 void* context);
/* Starts the thread; it runs until its callback returns. */
void furi_thread_start(FuriThread* thread);
/* Returns the id that thread flags address; valid from furi_thread_start until the thread
 * has been joined. Callable from interrupt. */
FuriThreadId furi_thread_get_id(FuriThread* thread);
/* Waits until the callback has returned. Returns true. */
bool furi_thread_join(FuriThread* thread);
/* Releases a thread that has been joined (or never started). */
void furi_thread_free(FuriThread* thread);

/* Thread flags: 31 usable bits per thread; bit 31 in a result means an error. */
#define FURI_FLAG_ERROR 0x80000000u
#define FURI_FLAG_ERROR_TIMEOUT 0xFFFFFFFEu
#define FURI_FLAG_ERROR_RESOURCE 0xFFFFFFFDu
#define FURI_FLAG_ERROR_PARAMETER 0xFFFFFFFCu
#define FURI_FLAG_WAIT_ANY 0u

/* ORs flags into the thread's flags and wakes it if it waits on any of them.
 * Thread or interrupt. Returns the flags after the change, or an error code (bit 31 set) for a
 * bad id or flags with bit 31 set. */
uint32_t furi_thread_flags_set(FuriThreadId thread_id, uint32_t flags);
/* Waits on the calling thread's flags until any bit of mask is set (options 0), then clears
 * the mask's bits and returns the flags as they were before the clearing. timeout 0 returns at
 * once, FURI_WAIT_FOREVER waits for ever. Thread only. On timeout returns
 * FURI_FLAG_ERROR_TIMEOUT, on a bad mask or options FURI_FLAG_ERROR_PARAMETER. */
uint32_t furi_thread_flags_wait(uint32_t mask, uint32_t options, uint32_t timeout);

/* Message queues of fixed-size messages. put and get: thread (GUI thread included). */
typedef struct FuriMessageQueue FuriMessageQueue;

/* Returns a queue with room for msg_count messages of msg_size bytes each. Thread. */
FuriMessageQueue* furi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
/* Frees the queue and the messages still in it. Thread. */
void furi_message_queue_free(FuriMessageQueue* queue);
/* Copies one message in, waiting up to timeout while the queue is full. Returns 0, or
 * FURI_STATUS_ERROR_RESOURCE (full, timeout 0) or FURI_STATUS_ERROR_TIMEOUT. */
FuriStatus furi_message_queue_put(FuriMessageQueue* queue, const void* message, uint32_t timeout);
/* Copies the oldest message out, waiting up to timeout while the queue is empty. Returns 0, or
 * FURI_STATUS_ERROR_RESOURCE (empty, timeout 0) or FURI_STATUS_ERROR_TIMEOUT. */
FuriStatus furi_message_queue_get(FuriMessageQueue* queue, void* message, uint32_t timeout);

/* Byte stream buffers: one writer and one reader, either of which may be an interrupt. */
typedef struct FuriStreamBuffer FuriStreamBuffer;

/* Returns a buffer holding up to size bytes; a waiting reader wakes once trigger_level bytes
 * are in. Thread. */
FuriStreamBuffer* furi_stream_buffer_alloc(size_t size, size_t trigger_level);
/* Thread. */
void furi_stream_buffer_free(FuriStreamBuffer* stream_buffer);
/* Copies in as many of the length bytes as fit, waiting up to timeout for room (interrupt:
 * timeout 0 only). Returns the count accepted, 0 when full. */
size_t furi_stream_buffer_send(FuriStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
/* Copies out up to length bytes in arrival order, waiting up to timeout for the first one
 * (interrupt: timeout 0 only). Returns the count copied, 0 when empty. */
size_t furi_stream_buffer_receive(FuriStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);

/* The crash call. It takes no argument: the message code travels in a scratch register that no
 * argument uses (r12 on the handheld's Cortex-M4), and furi_crash below is the only way to
 * call it. Code 2 means "a check failed". Any context; never returns. */
#define FURI_CRASH_CHECK_FAILED 2u
void __furi_crash(void) __attribute__((noreturn));

#if defined(__arm__)
#define FURI_CRASH_LOAD_AND_CALL "mov r12, %0\n\tbl __furi_crash"
#define FURI_CRASH_CLOBBERS "r12", "lr", "memory"
#elif defined(__x86_64__)
/* The host stand-in uses r11, which no x86-64 argument uses either; the simulated firmware's
 * __furi_crash reads it first thing. */
#define FURI_CRASH_LOAD_AND_CALL "mov %0, %%r11\n\tcall __furi_crash"
#define FURI_CRASH_CLOBBERS "r11", "memory"
#elif defined(__aarch64__)
#define FURI_CRASH_LOAD_AND_CALL "mov x16, %0\n\tbl __furi_crash"
#define FURI_CRASH_CLOBBERS "x16", "x30", "memory"
#else
#error "no crash-call convention for this processor"
#endif

/* Halts the system with the given message code. */
static inline __attribute__((noreturn, always_inline)) void furi_crash(uintptr_t message) {
    __asm__ volatile(FURI_CRASH_LOAD_AND_CALL : : "r"(message) : FURI_CRASH_CLOBBERS);
    __builtin_unreachable();
}

#ifdef __cplusplus
}
#endif
