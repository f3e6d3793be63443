// The interactive front end: the screen drawn in this terminal with half-block characters, the
// status line, and the keyboard mapped to the Flipper's keys. The device outlives the app: when
// it returns, its result and audit are shown and Enter starts it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/runner/script.h"
#include "sim/runner/session.h"

namespace sim {

struct InteractiveRun {
    std::string app_name;     // the launch's id, which each start names its thread after
    std::string display_name; // on the status line
    std::string runs_from;    // "host build" or the package's file name, on the status line
    int32_t (*entry)(void*) = nullptr;
    // Stops guest code still running (a package's callback that never returns) when the user
    // quits; one line for each.
    std::vector<std::string> (*stop_running)() = nullptr;
    // Ends the run when the user presses Ctrl-C, its outputs finished ("flipsim: interrupted",
    // status 130); it does not return.
    void (*interrupt)() = nullptr;
    std::vector<ScriptLine> script; // played on the screen once the first frame is drawn
    std::string script_origin;      // its name in messages ("-e" or the file)
};

struct InteractiveEnd {
    int32_t result = 0;              // the last run's
    std::string script_error;        // "FILE:LINE: message" when the script failed
    bool expectation_failed = false; // the failing line was an expect that did not hold
};

// Before boot: "" when standard input and output are a terminal and the recording (if asked
// for) could be created with its header (replay_header's), else the reason interactive mode
// can't run.
std::string interactive_prepare(const RunSettings& settings, const std::string& header);

// --record: creates the recording, a comment and the header first. A headless run's waits are
// measured on the simulated clock. Returns "" or "cannot write the recording '...'".
std::string recording_open(const RunSettings& settings, const std::string& header);
// A headless run's recording starts at the app's first frame, where its script does; what a
// serial peer sends is recorded from then on.
void headless_recording_begin();
// A script line that acts on the device (a key, a signal, UART input), at its time.
void recording_line(const std::string& line);
// The recording ends, saying why (the app returned, the run failed); a no-op when none.
void recording_end(const std::string& why);
// The device did not boot: a recording that was opened is closed, removed if this run made it.
void interactive_boot_failed();

// Gives the terminal its mode and screen back, so that what a run ended from outside (a
// signal) says next is seen; safe to call when it has them already.
void interactive_leave_screen();

// Runs until the user quits with q after the app returned (or presses Ctrl-C, which ends the
// process). The app was started by the caller.
InteractiveEnd run_interactive(const RunSettings& settings, const InteractiveRun& run);

} // namespace sim
