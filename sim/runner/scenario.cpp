// Reading scenario files (see scenario.h).
#include "sim/runner/scenario.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "sim/core/device_object.h"
#include "sim/host/exit_cleanup.h"
#include "sim/host/input_file.h"

namespace sim {
namespace {

// The new card of a run without --storage, removed however the run ends: a return from main,
// the quick exit of a run that ends early, or a signal that ends the process. The last runs
// in a signal handler, so the removal only makes async-signal-safe calls, on a path kept
// beforehand.
char fresh_card[PATH_MAX];

// Removes name under the folder parent, a tree of at most MAX_DEPTH levels (a card's own are
// three deep), never following a link: a folder is emptied, then removed; anything else is
// unlinked.
constexpr int MAX_DEPTH = 16;

void remove_tree_at(int parent, const char* name, int depth) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // Entries removed while the folder is read may hide others: read it again until a whole
    // pass finds nothing left.
    for (bool removed = true; removed && depth < MAX_DEPTH;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        alignas(dirent64) char entries[4096];
        ssize_t size = 0;
        while ((size = ::getdents64(fd, entries, sizeof entries)) > 0) {
            for (ssize_t at = 0; at < size;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    remove_tree_at(fd, entry->d_name, depth + 1);
                    removed = true;
                }
            }
        }
    }
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_fresh_card() {
    if (fresh_card[0] != '\0') {
        remove_tree_at(AT_FDCWD, fresh_card, 0);
    }
}

// The folder of the scenario the run came from, "" for none: a part of the run's device.
struct ScenarioFolder {
    std::string folder;
};

std::string& scenario_folder() {
    return device_part<ScenarioFolder>().folder;
}

std::string choose_card(std::vector<std::string>& args) {
    bool storage = false;
    std::string keep;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--storage") {
            storage = true;
        } else if (args[i] == "--keep-card") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return "--keep-card needs a folder";
            }
            keep = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            --i;
        }
    }
    if (storage && !keep.empty()) {
        return "--keep-card keeps a new card, --storage uses a folder as it is: give one of them";
    }
    if (storage) {
        return "";
    }
    namespace fs = std::filesystem;
    std::error_code error;
    if (!keep.empty()) {
        // A new card: a folder that holds something is not one, and stays untouched.
        if (fs::exists(keep, error) &&
            (!fs::is_directory(keep, error) || !fs::is_empty(keep, error))) {
            return "--keep-card: '" + keep + "' exists and is not an empty folder";
        }
        args.insert(args.end(), {"--storage", fs::absolute(keep, error).string()});
        return "";
    }
    std::string pattern = (fs::temp_directory_path(error) / "flipsim-card-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        return "cannot make a temporary card folder: " + std::string(std::strerror(errno));
    }
    if (pattern.size() >= sizeof fresh_card) {
        ::rmdir(pattern.c_str());
        return "cannot make a temporary card folder: its path is too long";
    }
    std::memcpy(fresh_card, pattern.c_str(), pattern.size() + 1);
    add_exit_cleanup(remove_fresh_card);
    args.insert(args.end(), {"--storage", pattern});
    return "";
}

} // namespace

std::string shown_path(const std::string& path) {
    if (scenario_folder().empty() || path.empty() || path[0] == '/') {
        return path;
    }
    return std::filesystem::path(scenario_folder() + path).lexically_normal().string();
}

// Parses a scenario file into its app, its options and its remaining script lines, and turns a
// "run" command into the equivalent plain command line. load_scenario does the parsing and leaves
// the script commands themselves unchecked; scenario_command_line calls it, enters the file's
// folder and rewrites the caller's args, lines and origin only once all has succeeded.
bool is_scenario_file(const std::string& path) {
    const std::string suffix = ".scenario";
    return path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string load_scenario(const std::string& file, Scenario& scenario) {
    scenario = Scenario{};
    scenario.file = file;
    std::string text;
    if (std::string error = read_input_file(file, text); !error.empty()) {
        return error;
    }
    std::vector<ScriptLine> lines;
    if (std::string error = parse_script(text, false, lines); !error.empty()) {
        // "line N: problem" becomes "FILE:N: problem".
        return file + ":" + error.substr(5);
    }
    auto where = [&](const ScriptLine& line) { return file + ":" + std::to_string(line.number); };
    if (lines.empty() || lines[0].words[0] != "app") {
        return (lines.empty() ? file + ":1" : where(lines[0])) +
               ": a scenario starts with 'app NAME' or 'app PATH.fap'";
    }
    if (lines[0].words.size() != 2 || lines[0].words[1].empty()) {
        return where(lines[0]) + ": usage: app NAME|PATH.fap";
    }
    const std::string& app = lines[0].words[1];
    const std::string fap = ".fap";
    // "dist/clock.fap" gives the package "dist/clock.fap" and the app "clock". A bare ".fap" has
    // no stem and is taken as a name.
    if (app.size() > fap.size() && app.compare(app.size() - fap.size(), fap.size(), fap) == 0) {
        scenario.package = app;
        size_t slash = app.rfind('/');
        std::string base = slash == std::string::npos ? app : app.substr(slash + 1);
        scenario.app = base.substr(0, base.size() - fap.size());
    } else {
        scenario.app = app;
    }
    size_t i = 1;
    // Only options lines directly after the app line count; i ends at the first script line, and
    // the loop below rejects later ones.
    for (; i < lines.size() && lines[i].words[0] == "options"; ++i) {
        scenario.options.insert(scenario.options.end(), lines[i].words.begin() + 1,
                                lines[i].words.end());
    }
    for (size_t j = i; j < lines.size(); ++j) {
        const std::string& word = lines[j].words[0];
        if (word == "app" || word == "options") {
            return where(lines[j]) + ": '" + word +
                   "' lines come first, before the script's own lines";
        }
    }
    scenario.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
    return "";
}

std::string scenario_command_line(std::vector<std::string>& args, std::vector<ScriptLine>& lines,
                                  std::string& origin, int& status) {
    status = 1;
    if (args.size() < 2) {
        return "run needs a scenario file";
    }
    Scenario scenario;
    if (std::string error = load_scenario(args[1], scenario); !error.empty()) {
        status = error.rfind("cannot read", 0) == 0 ? 1 : 2;
        return error;
    }
    std::vector<std::string> given(args.begin() + 2, args.end());
    given.insert(given.begin(), scenario.options.begin(), scenario.options.end());
    if (std::string error = choose_card(given); !error.empty()) {
        return error;
    }
    std::string folder = args[1].substr(0, args[1].rfind('/') + 1);
    scenario_folder() = folder;
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
        return "cannot enter the folder '" + folder + "': " + std::strerror(errno);
    }
    // A package runs as itself: its file is the first argument.
    std::vector<std::string> run_args = {scenario.package.empty() ? scenario.app : scenario.package,
                                         "--headless"};
    run_args.insert(run_args.end(), given.begin(), given.end());
    args = run_args;
    lines = std::move(scenario.lines);
    origin = scenario.file;
    return "";
}

} // namespace sim
