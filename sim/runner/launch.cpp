// The two kinds of launch (see launch.h): the host build from the app table, and a device
// package, loaded and placed by sim/fap.
#include "sim/runner/launch.h"

#include "sim/fap/core.h"
#include "sim/fap/runner.h"
#include "sim/runner/app_table.h"

namespace sim {
namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// As the device names a package's data folder: after its file, without the extension.
std::string package_id(const std::string& file) {
    // Without a slash the whole name is the base. "out/demo.fap" gives "demo", and "out/demo"
    // gives "demo" too, since only a .fap ending is cut off.
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    return ends_with(base, ".fap") ? base.substr(0, base.size() - 4) : base;
}

// The table ends at an entry whose name is null. The match is exact, and an app that is not listed
// in app_names() can still be found here.
const AppEntry* find_app(const std::string& name) {
    for (const AppEntry* app = app_table(); app->name != nullptr; ++app) {
        if (name == app->name) {
            return app;
        }
    }
    return nullptr;
}

// This and the next three functions fill a host build's launch, which has no guest code to report
// on, count, stop or watch, so that those fields hold a callable function in both kinds of launch.
std::string no_report() {
    return "";
}

std::string no_stats(const std::string&) {
    return "";
}

std::vector<std::string> nothing_running() {
    return {};
}

void no_watch(uint64_t, const std::string&) {}

std::string package_stats(const std::string& file) {
    return fap::write_stats(file);
}

} // namespace

std::string app_names() {
    std::string names;
    for (const AppEntry* app = app_table(); app->name != nullptr; ++app) {
        if (app->listed) {
            names += (names.empty() ? "" : ", ") + std::string(app->name);
        }
    }
    return names;
}

std::string first_argument_help() {
    return "The first argument names what runs: a word ending in .fap is a device package\n"
           "file, run on an emulated Cortex-M4 as the device would (its id, the file's name\n"
           "without .fap, names its thread and its data folder); any other word is an app's\n"
           "name, run as the host build. --fap FILE gives the package as an option instead;\n"
           "an app named next to it must be the package's id.\n";
}

// Returns "" with launch filled in, or the reason there is none. On an error, usage tells the two
// sorts apart: true for arguments that don't fit together, false for a package that would not
// load. A package named by first is stored in settings.fap_file, so both ways of giving one
// continue on the same path.
std::string make_launch(const std::string& first, RunSettings& settings, Launch& launch,
                        bool& usage) {
    usage = true;
    if (ends_with(first, ".fap")) {
        // Naming the same file both ways is accepted, but the comparison is of the text: "a.fap"
        // and "./a.fap" count as two packages.
        if (!settings.fap_file.empty() && settings.fap_file != first) {
            return "two packages given: '" + first + "' and --fap '" + settings.fap_file + "'";
        }
        settings.fap_file = first;
    }
    // No package by either route means a host build, so options that count or time guest
    // instructions are refused before the app is looked up.
    if (settings.fap_file.empty()) {
        if (!settings.stats_file.empty()) {
            return "--stats counts guest instructions: it needs --fap or a package file";
        }
        if (settings.cpu_clock) {
            return "--cpu-clock times guest instructions: it needs --fap or a package file";
        }
        const AppEntry* app = find_app(first);
        if (app == nullptr) {
            return (first.empty() ? "no app given" : "unknown app '" + first + "'") +
                   " (apps: " + app_names() + ")";
        }
        launch = Launch{app->name, app->name, "host build",    app->entry,
                        no_report, no_stats,  nothing_running, no_watch};
        return "";
    }
    std::string id = package_id(settings.fap_file);
    // Next to a package, first may be empty, the package file itself or its id. With --fap
    // out/demo.fap, "demo" passes and "other" is refused.
    if (!first.empty() && first != settings.fap_file && first != id) {
        return first + ": the package '" + settings.fap_file + "' is \"" + id +
               "\"; name no app with --fap, or that one";
    }
    // A package the loader refuses is refused before anything boots.
    usage = false;
    // Loading must come before the launch is built, because the display name below is asked of the
    // loaded package.
    if (std::string error =
            fap::load(settings.fap_file, !settings.stats_file.empty(), settings.cpu_clock);
        !error.empty()) {
        return error;
    }
    // Unlike the id, this name keeps its extension: "out/demo.fap" is shown as "demo.fap".
    size_t slash = settings.fap_file.rfind('/');
    std::string file =
        slash == std::string::npos ? settings.fap_file : settings.fap_file.substr(slash + 1);
    launch = Launch{id,
                    fap::display_name(),
                    file,
                    fap::run_entry,
                    fap::stack_report,
                    package_stats,
                    fap::stop_guests,
                    fap::watch_deadline};
    return "";
}

} // namespace sim
