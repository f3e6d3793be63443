// Recording headers (see replay_header.h). Paths in a header are absolute, or relative to the
// script's folder as a scenario's are, and are compared by the file they name.
#include "sim/runner/replay_header.h"

#include <filesystem>
#include <set>

#include "sim/runner/recorder.h"
#include "sim/runner/session.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The options that change what a replay does; the rest are the session's outputs, its
// terminal or how its clock was held.
const std::set<std::string>& replayed_options() {
    // Names are matched exactly. An option missing from this set is silently left out of a
    // recorded header, so a new option that affects a replay has to be added here too.
    static const std::set<std::string> names = {
        "--pwm",           "--tilt", "--vcd",         "--cycle-start",  "--irq-latency-us",
        "--irq-jitter-us", "--seed", "--uart-pacing", "--storage-fail", "--cpu-clock",
        "--scale"};
    return names;
}

// Values of these options are written as absolute paths by replay_header and compared as files by
// accept_replay_header; other values are written and compared as plain text.
bool is_path_option(const std::string& name) {
    return name == "--vcd";
}

// A word as the script tokenizer reads it back: quoted when it holds what would split it.
std::string script_word(const std::string& word) {
    // An empty word has to be quoted, or it would disappear when the line is split again.
    bool plain = !word.empty() && word.find_first_of(" \t#\"\\;") == std::string::npos;
    for (char c : word) {
        // The cast keeps bytes from 0x80 up plain: where char is signed, 0xC3 would be -61 and
        // count as a control character.
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    }
    return plain ? word : script_quote(word);
}

// Resolves a relative path against base, then follows links in the part that exists and normalises
// the rest, so the file itself need not exist yet. If that fails, the path is only tidied as text,
// without looking at the disk.
std::string same_file(const std::string& path, const fs::path& base) {
    std::error_code error;
    fs::path full = fs::path(path).is_absolute() ? fs::path(path) : base / path;
    fs::path canonical = fs::weakly_canonical(full, error);
    return (error ? full.lexically_normal() : canonical).string();
}

} // namespace

std::string replay_header(const std::string& app_id, const std::string& fap_file,
                          const std::vector<std::string>& options) {
    std::error_code error;
    fs::path here = fs::current_path(error);
    // An empty fap_file means the host build, which is named by its id; a package is named by its
    // resolved path.
    std::string app = fap_file.empty() ? app_id : same_file(fap_file, here);
    std::string header = "app " + script_word(app) + "\noptions";
    for (const auto& [name, value] : option_pairs(options)) {
        if (replayed_options().count(name) == 0) {
            continue;
        }
        header += " " + name;
        // An option without a value is written as its name alone.
        if (!value.empty()) {
            header += " " + script_word(is_path_option(name) ? same_file(value, here) : value);
        }
    }
    // The header ends in a space with no newline, so the caller's number lands directly after
    // --timeout.
    return header + " --timeout ";
}

std::string accept_replay_header(std::vector<ScriptLine>& lines, const std::string& origin,
                                 const std::string& app_id, const std::string& fap_file,
                                 const std::vector<std::string>& options) {
    // A script without a header is accepted unchanged. Each line is expected to hold at least one
    // word, as words[0] is read without a check.
    if (lines.empty() || lines[0].words[0] != "app") {
        return "";
    }
    auto where = [&](const ScriptLine& line) {
        return origin + ":" + std::to_string(line.number) + ": ";
    };
    std::error_code error;
    fs::path here = fs::current_path(error);
    fs::path folder = fs::path(origin).parent_path();
    // Paths in the script are resolved from the script's own folder, paths on the command line
    // from the current folder. A relative origin is itself taken from the current folder.
    fs::path base = folder.is_absolute() ? folder : here / folder;
    const ScriptLine& app = lines[0];
    if (app.words.size() != 2) {
        return where(app) + "usage: app NAME|PATH.fap";
    }
    const std::string& named = app.words[1];
    // A name of just ".fap" is too short to count as a package and is compared as an app id.
    bool package = named.size() > 4 && named.compare(named.size() - 4, 4, ".fap") == 0;
    std::string run = fap_file.empty() ? app_id : fap_file;
    bool agrees = package ? !fap_file.empty() && same_file(named, base) == same_file(fap_file, here)
                          : fap_file.empty() && named == app_id;
    if (!agrees) {
        return where(app) + "the script is for '" + named + "', not this run's '" + run + "'";
    }
    std::vector<std::pair<std::string, std::string>> given = option_pairs(options);
    size_t i = 1;
    for (; i < lines.size() && lines[i].words[0] == "options"; ++i) {
        std::vector<std::string> words(lines[i].words.begin() + 1, lines[i].words.end());
        std::vector<std::pair<std::string, std::string>> wanted = option_pairs(words);
        // Counts the words option_pairs understood: "--seed 7" makes two. If three words yield
        // just that pair, words_read is 2 and words[2] is the one reported.
        size_t words_read = 0;
        for (const auto& [name, value] : wanted) {
            words_read += value.empty() ? 1 : 2;
        }
        if (words_read != words.size()) {
            return where(lines[i]) + "unknown option or missing value '" + words[words_read] + "'";
        }
        // The check runs one way: options the command line gives beyond the script's are accepted.
        // If an option is given several times, one matching value is enough.
        for (const auto& [name, value] : wanted) {
            // The deadline is the replay's own.
            if (name == "--timeout") {
                continue;
            }
            bool found = false;
            for (const auto& [other, other_value] : given) {
                found = found ||
                        (other == name && (is_path_option(name) ? same_file(other_value, here) ==
                                                                      same_file(value, base)
                                                                : other_value == value));
            }
            if (!found) {
                return where(lines[i]) + "the script was recorded with '" + name +
                       (value.empty() ? "" : " " + value) +
                       "', which this run's command line does not give";
            }
        }
    }
    for (size_t j = i; j < lines.size(); ++j) {
        if (lines[j].words[0] == "app" || lines[j].words[0] == "options") {
            return where(lines[j]) + "'" + lines[j].words[0] +
                   "' lines come first, before the script's own lines";
        }
    }
    // The header is removed only after the checks pass, so on an error lines is left as it was.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
    return "";
}

} // namespace sim
