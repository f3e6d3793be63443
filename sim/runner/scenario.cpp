// Reading scenario files (see scenario.h).
#include "sim/runner/scenario.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/host/input_file.h"

namespace sim {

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
    if (app.size() > fap.size() && app.compare(app.size() - fap.size(), fap.size(), fap) == 0) {
        scenario.package = app;
        size_t slash = app.rfind('/');
        std::string base = slash == std::string::npos ? app : app.substr(slash + 1);
        scenario.app = base.substr(0, base.size() - fap.size());
    } else {
        scenario.app = app;
    }
    size_t i = 1;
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
    std::string folder = args[1].substr(0, args[1].rfind('/') + 1);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
        return "cannot enter the folder '" + folder + "': " + std::strerror(errno);
    }
    // A package runs as itself: its file is the first argument.
    std::vector<std::string> run_args = {scenario.package.empty() ? scenario.app : scenario.package,
                                         "--headless"};
    run_args.insert(run_args.end(), scenario.options.begin(), scenario.options.end());
    run_args.insert(run_args.end(), args.begin() + 2, args.end());
    args = run_args;
    lines = std::move(scenario.lines);
    origin = scenario.file;
    return "";
}

} // namespace sim
