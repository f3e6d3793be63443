// The interactive front end: the screen drawn in this terminal with half-block characters, the
// status line, and the keyboard mapped to the Flipper's keys.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "" when standard input and output are a terminal, else the reason interactive mode can't run.
std::string interactive_check();

// Runs until the app returns (its result) or the user presses Ctrl-C (which ends the process).
int32_t run_interactive();

} // namespace sim
