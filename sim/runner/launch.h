// What flipsim starts, as one value for both kinds: an app's host build, or a device package
// run on the emulated cores. The runner starts, restarts, watches and reports on a launch the
// same way whatever its kind; each kind fills in the parts that differ.
//
// How flipsim reads its first argument: a word ending in ".fap" is a package file; any other
// word is an app's name; an option there means no name was given, and --fap FILE must then
// name the package. A package's id is its file's base name without ".fap"; naming an app next
// to --fap is allowed only when it is that id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/runner/session.h"

namespace sim {

struct Launch {
    // Names the app's thread and its data folder: the app's name, or the package's id.
    std::string id;
    // Shown to the user: the app's name, or the name in the package's manifest.
    std::string display_name;
    // What runs it, for the status line: "host build", or the package's file name.
    std::string runs_from;
    // Runs one start of the app on the calling (app) thread. A package's starts each begin
    // from a fresh copy of its image, an empty guest heap and empty handle and callback tables.
    control::Entry entry = nullptr;
    // What the run prints on standard error once the app returned (a package's stack use).
    std::string (*report)() = nullptr;
    // Writes --stats FILE; "" or the error.
    std::string (*write_stats)(const std::string& file) = nullptr;
    // Stops guest code that is running now and says what it was, one line each (none for a
    // host build, whose code cannot be stopped).
    std::vector<std::string> (*stop_running)() = nullptr;
    // Called once the device booted with the run's deadline (0 for none) and how the limit
    // reads in messages.
    void (*watch)(uint64_t deadline_ns, const std::string& limit) = nullptr;
};

// The apps the table lists, "vellano, corvash".
std::string app_names();

// The help's paragraph on the first argument.
std::string first_argument_help();

// Makes the launch the first argument (first; "" when the command line starts with an option)
// and the options ask for. A package file given first becomes settings.fap_file. Loads a
// package now, so that a refused one stops the run before anything boots. Returns "" or the
// one-line error; usage says whether it is about the command line (else the package's file).
std::string make_launch(const std::string& first, RunSettings& settings, Launch& launch,
                        bool& usage);

} // namespace sim
