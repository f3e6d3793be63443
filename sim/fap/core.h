// The emulated Cortex-M4 cores: a device's pool of engines, all mapping the same guest memory,
// one for each guest entry running or waiting in the firmware at once. Entering guest code, the
// hook at the import stubs that hands a call to the firmware, the thread stacks, fault reports
// and instruction counts live here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fap/package.h"
#include "sim/fap/stack_moves.h"

namespace sim::fap {

// One call from the guest into the firmware, with its arguments as the AAPCS passes them.
struct Call {
    uint32_t r[4] = {};
    uint32_t sp = 0;
    unsigned next_register = 0;
    uint32_t next_stack = 0; // offset from sp
    uint32_t result[2] = {};
    bool has_result = false;
    bool wide_result = false;
    uint32_t import = 0; // the stub's index: which firmware name the guest called

    // The caller's engine (a uc_engine): lr and r12 are read from it only when a report or
    // the crash call needs them, not on every call.
    void* engine = nullptr;

    uint32_t lr() const;
    uint32_t r12() const;
    // The next 32-bit argument (core register, then the stack).
    uint32_t word();
    // The next 64-bit argument: an even/odd register pair, or 8-aligned on the stack.
    uint64_t dword();
    void ret(uint32_t value) {
        result[0] = value;
        has_result = true;
    }
};

using ImportHandler = void (*)(Call& call);

struct CoreSettings {
    const Package* package = nullptr;
    std::string debug_file;           // dist/<app>.debug when present, for file:line
    std::vector<ImportHandler> stubs; // stub i at STUB_BASE + 4 * i
    std::vector<std::string> names;   // the firmware name of each stub
    // Where each firmware data object's guest copy starts, by name, for faults that reach one.
    std::vector<std::pair<uint32_t, std::string>> data;
    std::vector<StackMove> stack_moves; // the package's large stack moves, each checked
    bool count = false;                 // count guest instructions per entry point
    // Every guest instruction advances the simulated clock by one cycle of the core.
    bool cpu_clock = false;
};

// The instruction clock (--cpu-clock): the handheld's core runs at 64 MHz, one cycle per
// instruction; a call into the firmware costs a fixed number of cycles beside the guest's own,
// for the call's work that the host does in no simulated time.
constexpr uint64_t CPU_HZ = 64'000'000;
constexpr uint64_t FIRMWARE_CALL_CYCLES = 50;

// Fixes what every core will map and hook, before the package's guest code runs; engines made
// for earlier settings are closed.
void configure_cores(CoreSettings settings);

// The stack the calling host thread's guest code will use when it first enters the guest:
// the budget and the name it is reported under. Threads that never set one (the GUI thread,
// peripherals' threads) get a firmware-sized stack named after the thread.
void set_thread_stack(const std::string& name, uint32_t budget);
// Gives the calling thread's stack back (its peak use is kept for the report).
void release_thread_stack();
// Closes the device's free engines, outside any guest call of the calling thread, so that the
// next entries get engines made with the current settings (a benchmark switching counting on
// and off); one another context holds closes when it is given back.
void reset_thread_cores();

// Runs the guest function (Thumb address) with up to four word arguments on a free engine of the
// calling thread's device, on the thread's stack below any guest frame of this thread that is
// waiting on the firmware.
// Returns r0. A fault stops the device with a report.
uint32_t enter_guest(uint32_t function, const uint32_t* args, unsigned count);

// Room below the calling thread's guest stack pointer for data passed to the next entry (an
// input event); given back when the scope ends.
class GuestStackData {
  public:
    GuestStackData(const void* data, uint32_t size);
    ~GuestStackData();
    GuestStackData(const GuestStackData&) = delete;
    GuestStackData& operator=(const GuestStackData&) = delete;
    uint32_t address() const { return address_; }

  private:
    uint32_t saved_;
    uint32_t address_;
};

// Stops the device with a fault report for the guest code that called the firmware (from an
// import handler): kind, address, the caller's pc as function+offset, the registers.
[[noreturn]] void guest_crash(const Call& call, const std::string& kind);
// The same for whatever firmware call the calling thread is in; a plain halt outside one.
[[noreturn]] void guest_fault(const std::string& kind);

// Stops every core that is executing guest code right now (not waiting in a firmware call)
// from outside; no guest code starts after it. Guest code at a branch to itself ("b .") waits
// for this stop, or the device's ending, without running (it spins under the instruction clock
// or a debugger), and is stopped there as if it had spun. Returns one line per stopped entry: its
// function, where it ran (thread, interrupt) and where it was stopped. The caller ends the run.
std::vector<std::string> stop_guests();

// The device's ending, for its guest code. The device names how a context leaves it (unwind:
// it throws the device's ending through the calling context) and calls end_guests() when it
// ends, from any thread: every core of the calling device that runs guest code is stopped
// (uc_emu_stop, repeated until it leaves the engine), a core inside a firmware call stops when
// the call returns, and no guest code starts after it. Each stopped entry then unwinds its
// context with `unwind` (without one, it waits for the process to end, as a run's halt has
// it). What a firmware call throws never crosses the emulator: the engine stops and
// enter_guest throws it again to its own caller.
void set_guest_unwind(void (*unwind)());
void end_guests();
// True once end_guests() ran for the calling device.
bool guests_ended();

// From the deadline on, a watchdog thread looks for guest code that keeps running (an entry
// that has not returned at two looks 20 ms apart): it stops it and ends the run with status 4
// and "the run did not end within <limit>: guest code did not return: ...". Guest code never
// holds the run past its deadline, whatever host thread it runs on (an interrupt, the GUI's
// draw callback, tear-down).
void watch_deadline(uint64_t deadline_ns, const std::string& limit);

struct FunctionStats {
    std::string name;
    uint64_t calls = 0;
    uint64_t min = 0;
    uint64_t max = 0;
    double mean = 0;
    // On the instruction clock: the cycles of one call, its firmware calls' fixed cost included.
    bool timed = false;
    uint64_t cycles_min = 0;
    uint64_t cycles_max = 0;
    double cycles_mean = 0;
};
// Per guest function the firmware entered, when counting is on.
std::vector<FunctionStats> function_stats();
// Guest instructions counted so far (all entries).
uint64_t instructions_counted();

// Engines the calling device has opened so far. Each costs milliseconds of host time to open and
// close, so entries share them: an entry takes a free one and gives it back when it returns,
// and only entries that overlap (one waiting in the firmware while another runs) need more.
uint64_t engines_opened();

// "name+0x1a (file:line)" for a guest address, as fault reports print it.
std::string describe_address(uint32_t address);

} // namespace sim::fap
