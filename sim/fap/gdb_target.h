// The emulated cores as a debugger sees them: every host thread running guest code is a thread
// with its own registers; all of them stop together (a breakpoint, a watchpoint, a step, a
// fault, an interrupt from the debugger) and resume as the debugger says. The protocol is
// gdb_server's; this is the state it reads and drives.
//
// A thread stops inside a Unicorn hook on its own host thread and waits there, so the guest
// context is held: no guest code runs while the debugger looks. A thread that is inside the
// firmware when the others stop shows the registers of its call (pc at the import stub) and
// stops as soon as the call returns to guest code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::fap::gdb {

// Installs the core hooks. Call before any guest code runs. With wait_first, the first guest
// entry holds until a debugger attaches and stops at the entry's first instruction; with
// no_debugger, a wait longer than attach_wait_ms (wall time) calls it instead, to end the run.
void enable(bool wait_first, uint32_t attach_wait_ms = 0,
            void (*no_debugger)(uint32_t waited_ms) = nullptr);
bool enabled();

// Register numbers as the target description gives them.
constexpr int REG_PC = 15;
constexpr int REG_XPSR = 16;
constexpr int REG_D0 = 17;
constexpr int REG_FPSCR = 33;
constexpr int REG_COUNT = 34;
int register_size(int regnum);

struct ThreadInfo {
    int id = 0;
    std::string name;
};

enum class Stop { Trap, Interrupt, Segv, Ill, Abort };

struct StopEvent {
    int thread = 0;
    Stop kind = Stop::Trap;
    // Breakpoint or watchpoint that caused it; watch_kind is 'w', 'r', 'a' or 0.
    bool breakpoint = false;
    char watch_kind = 0;
    uint32_t watch_address = 0;
};

enum class Action { Stop, Continue, Step };

// The debugger's side. All of these are called from the server's thread.
class Session {
  public:
    // A debugger attached: stop every thread. Returns false when no guest thread is running
    // within timeout_ms (the event is then delivered later through wait_stop).
    void request_stop(bool interrupt);
    // Waits up to timeout_ms for every thread to have stopped after an event; true with the
    // event. The event is consumed.
    bool wait_stop(StopEvent& event, int timeout_ms);
    // The threads present (stopped, or held inside the firmware).
    std::vector<ThreadInfo> threads();
    bool has_thread(int id);
    // Registers of a stopped thread: raw little-endian bytes, false for an unknown thread.
    bool read_register(int thread, int regnum, uint8_t* out);
    bool write_register(int thread, int regnum, const uint8_t* value);
    bool read_memory(int thread, uint32_t address, uint8_t* out, uint32_t size);
    bool write_memory(int thread, uint32_t address, const uint8_t* data, uint32_t size);
    bool add_breakpoint(uint32_t address);
    void remove_breakpoint(uint32_t address);
    // type 'w', 'r' or 'a'.
    bool add_watchpoint(char type, uint32_t address, uint32_t size);
    void remove_watchpoint(char type, uint32_t address, uint32_t size);
    // Resumes: each named thread gets its action, every other one the default.
    void resume(const std::vector<std::pair<int, Action>>& actions, Action others);
    // The debugger went away: breakpoints and watchpoints are removed and everything runs.
    void detach();
    // The run is ending (a kill, the script's end, a fault): a thread the debugger holds
    // leaves its hold once the core's ending has stopped its guest code, instead of holding
    // the ending for its whole grace. It runs nothing more.
    void run_ending();
};

Session& session();

// Set by the server: what follows a fault the debugger has looked at, before the device stops
// with its report (the server tells the debugger the run's exit status).
void set_fault_seen(void (*seen)(int status));
// Set by the server: a debugger is connected (faults then stop for it).
void set_attached(bool attached);
// Called by the server's thread when it has something to say; write end of a pipe that wakes it.
void set_wake_fd(int fd);
} // namespace sim::fap::gdb
