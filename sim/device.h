// The simulated device's shared state, seen from inside the simulated firmware: the interrupt
// context, the device clock, the audit ledger, the log, the service records and the halt.
//
// Part of the device library: every part of the simulated firmware uses it, and so do tests
// that look inside the device. Apps cannot include it (their only include root is platform/);
// the runner drives the device through sim/control.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/device_object.h"

struct FuriMessageQueue;

namespace sim {

// Holding one of these is being in the simulated interrupt context. Interrupts run one at a
// time, as on a single core: constructing blocks while another interrupt runs. what names the
// handler it runs, for a run that ends while one has not returned.
class IrqContext {
  public:
    explicit IrqContext(const char* what = "an interrupt handler");
    ~IrqContext();
    IrqContext(const IrqContext&) = delete;
    IrqContext& operator=(const IrqContext&) = delete;
};

// True on a host thread that is inside an IrqContext.
bool in_interrupt();
// What the interrupt the calling thread is in runs (as IrqContext was given it), nullptr
// outside one.
const char* interrupt_source();

// What the interrupt context runs now ("pin C1's edge callback") and since when (uptime ns);
// "" when it runs nothing.
std::string interrupt_running(uint64_t* since_ns);

// Nanoseconds and milliseconds of simulated time since the device booted: the core's clock
// (sim/core/scheduler.h; docs/architecture.md, "One core and its clock").
uint64_t uptime_ns();
uint32_t uptime_ms();

// The audit ledger: every resource an app acquires from the firmware is recorded under a kind
// ("block", "record", "thread", "view port", ...) and a key, and released under the same key.
// When the app returns, whatever is still recorded is a leak.
void audit_acquire(const char* kind, const void* key, std::string what);
// Returns false when nothing is recorded under the kind and key (a double release).
bool audit_release(const char* kind, const void* key);
// True when the kind and key are recorded.
bool audit_holds(const char* kind, const void* key);
// One line per resource still recorded, oldest first ("block of 24 bytes", ...).
std::vector<std::string> audit_leaks();
void audit_clear();

// One log line from the firmware or an app. Formats, filters by level and sends it to the log
// sinks (standard error, the log file, the status area, the console on UART 0).
void log_line(uint8_t level, const char* tag, const std::string& text);

// An output the user asked for (the log file, --uart-out) did not take what was written to it.
// The first failure of each output is kept, so that the run can end with a non-zero status
// instead of reporting success over lost output.
void output_failed(const std::string& what);
// The failures since the device started, oldest first.
std::vector<std::string> output_failures();

// Every log line is also published on the device's bus (sim/core/observers.h: log_line); the
// UART console subscribes.

// Name of the app the runner started ("vellano", "corvash", "demo"); "" before that.
std::string app_name();
void set_app_name(const std::string& name);

// The name of the simulated thread the caller runs on ("gui", "UsbUartWorker", ...); "irq"
// inside an interrupt; "host" on a thread the simulation did not start.
std::string current_thread_name();

// Names the calling host thread for logs and crash reports (peripherals' own threads).
void set_thread_name(const std::string& name);

// Services opened by name with furi_record_open. The GUI registers "gui"; peripherals register
// theirs in their Module::start. Opening counts a reference in the audit.
void record_register(const char* name, void* service);
void record_unregister(const char* name);

// The size of one message of a queue, for callers that copy messages on the firmware's behalf
// (the package runner checks the guest's buffer against it).
uint32_t queue_message_size(const FuriMessageQueue* queue);

// The device's ending. A fault ends the device, not the process: the first end_run records
// {status, message} as the device's result, runs the end hook, the halt hook and the run-end
// steps, and then the ended hook. A device with an ended hook ends its process there (the
// runner's does). Without one, the device stops: ended() holds, every context waiting in it
// wakes, and each of them, the caller too, unwinds with DeviceEnded (sim/core/device_object.h)
// to where it started; every later wait or switch point in the device throws it too, so that
// the Device can be destroyed with nothing of it left running. A test reads device_result().
//
// A host-build callback that never returns cannot be unwound: its context holds the core, and
// only the runner's watchdog (an end_run with status 4, which ends the process) ends it.

// Ends the device with status 3: "device halted: <report>". Used by the crash call and by the
// faults the firmware would halt on.
[[noreturn]] void halt(const std::string& report);

// Ends the device from any of its threads, as above. Only the first of halt and end_run
// reports; a thread that comes second waits until the first has finished, then unwinds.
[[noreturn]] void end_run(int status, const std::string& message);

// True once the calling thread's device has ended (its waits throw DeviceEnded).
bool device_ended();
// The calling thread's device's result: what its first end_run gave; status 0 and "" while it
// has not begun to end.
DeviceResult device_result();

// Called last by the ending, on the ending thread, with the result; it does not return. The
// runner and a death test end the process here with exit_process_with.
using EndedHook = void (*)(const DeviceResult& result);
void set_ended_hook(EndedHook hook);

// The ended hook of a device whose end is its process's: standard output flushed, the output
// failures the message does not name and then the message on standard error, each as
// "flipsim: <text>", and the process ended with the status (exit_once, after the exit cleanup).
[[noreturn]] void exit_process_with(const DeviceResult& result);

// Called by the ending (the runner writes its last screenshot there), with the status and the
// message the run ends with. It runs on the ending thread, which may be any of the device's.
using HaltHook = void (*)(int status, const std::string& message);
void set_halt_hook(HaltHook hook);

// What an output that writes as the run goes (the trace, the UART log) does when end_run ends
// the run early: writes what it holds and finishes its file, so that the evidence of a failed
// run is complete up to its end. Runs on the ending thread after the halt hook while the app's
// threads may still run; what they report afterwards is dropped. Registered at the output's
// start, removed at its stop (at most a handful; registering one twice keeps one).
using RunEndStep = void (*)();
void add_run_end_step(RunEndStep step);
void remove_run_end_step(RunEndStep step);

// How long end_run gives the hooks and the run-end steps (an output whose reader stopped
// reading would hold them for ever) before the process ends without them, with the status.
constexpr uint32_t RUN_END_GRACE_MS = 5000;

// Called by end_run with the exit status before anything is printed (a debugger attached to the
// package is told how the run ended). It runs on the ending thread, which may be any.
using EndHook = void (*)(int status);
void set_end_hook(EndHook hook);

} // namespace sim
