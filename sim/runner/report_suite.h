// flipsim test --report DIR: one page over every scenario and build. Each run writes its own
// page in its temporary folder; the suite cuts the run's section out of it, moves the files
// beside it (the raw trace, the card's copy) into DIR, and writes DIR/index.html (a summary
// table, then every section, the two builds of a scenario side by side with their first
// divergence marked) and DIR/summary.html (the table alone, linking into index.html).
#pragma once

#include <string>
#include <vector>

#include "sim/runner/transcript.h"

namespace sim::report {

struct SuiteRun {
    std::string file; // the scenario file as given
    std::string app;
    std::string build;
    bool passed = false;
    double seconds = 0; // wall time
    std::string message;
    std::string section; // the run's section, cut from its page
};

struct SuiteEntry {
    std::string file;
    std::string app;
    std::string load_error;     // the scenario file could not be read
    std::vector<SuiteRun> runs; // one, or host and package
    bool compared = false;
    std::string difference;   // "" when the builds agreed
    int divergent_frame = -1; // the script line of the first frame that differs, 0 the last
    size_t divergent_log = 0; // the first log line that differs (1-based), 0 for none
};

// Checks before a run that DIR can be the report's folder: a folder, or a name in one that
// exists. Returns "" or the problem.
std::string check_folder(const std::string& dir);

// Takes a run's section from run_report/index.html and moves its other files into dir;
// without a page (the run never booted), a section saying so. id names it.
std::string harvest(const std::string& run_report, const std::string& dir, const std::string& id,
                    const SuiteRun& run);

// Where two transcripts first differ, as the page marks it: the frame's script line and the
// log line (see SuiteEntry).
void divergence(const Transcript& host, const Transcript& package, SuiteEntry& entry);

// Writes DIR/index.html and DIR/summary.html. Returns "" or the error.
std::string write_suite(const std::string& dir, const std::vector<SuiteEntry>& entries);

} // namespace sim::report
