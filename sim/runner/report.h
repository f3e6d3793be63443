// The HTML report of a run (--report DIR): what the run's own code tells it while the run goes
// on, and the page it writes at the end. The report module (report_record.cpp) records the
// wires, the log, the keys and the frames; main.cpp names the script lines as they run and the
// run's end; report_page.cpp turns that into DIR/index.html.
#pragma once

#include <cstdint>
#include <string>

#include "sim/runner/script.h"

namespace sim::report {

// True when --report was given for this run.
bool wanted();

// The run's names for the page: the app, the scenario (the script's file stem, "run" for -e)
// and the build ("host" or "package"). Called once the launch is known.
void set_run(const std::string& app, const std::string& scenario, const std::string& build);

// Script line `line` starts now.
void note_line(const ScriptLine& line);
// The last frame as the one script line `line` looked at (0: the run's last frame); failing
// marks the frame the failing line looked at.
void note_frame(int line, bool failing = false);

// Writes DIR/index.html (and the raw trace and the card's files beside it) for a run that ended
// with status; message says why it failed ("" when it passed). Returns "" or the error.
std::string write(int status, const std::string& message);

} // namespace sim::report
