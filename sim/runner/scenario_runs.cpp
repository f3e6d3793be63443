// flipsim test and flipsim compare (see scenario_runs.h). Each run is `flipsim run FILE` as a
// child process with its own temporary card folder and transcript; the parent only schedules,
// reports and compares.
#include "sim/runner/scenario_runs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "sim/host/input_file.h"
#include "sim/host/output_file.h"
#include "sim/host/printable.h"
#include "sim/runner/junit.h"
#include "sim/runner/parse.h"
#include "sim/runner/recorder.h"
#include "sim/runner/report_data.h"
#include "sim/runner/report_suite.h"
#include "sim/runner/scenario.h"
#include "sim/runner/shrink.h"
#include "sim/runner/tracefile.h"
#include "sim/runner/transcript.h"

// Runs many scenarios at once as child processes and reports how each ended, optionally comparing
// two builds, shrinking failures and writing a JUnit file. scenario_runs_main loads each file into
// an Entry and queues one or two Runs for it, and the two refer to each other by index. A
// single-threaded loop starts children up to the job limit and reaps them with waitpid. An empty
// message on a Run, or an empty difference on an Entry, stands for success throughout. Temporary
// folders live until all of a scenario's runs are reported, because the comparison reads them.
extern char** environ;

namespace sim {
namespace {

namespace fs = std::filesystem;

// These statuses agree with status_meaning, so test and compare exit with the same codes as a
// single run.
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_OUTPUT = 6;
constexpr int EXIT_FAILED = 7;
// Lines of a run's log kept in the JUnit report.
constexpr size_t LOG_TAIL_LINES = 40;

struct Options {
    std::vector<std::string> paths;
    unsigned jobs = 0;
    std::string junit;
    std::string report;   // --report DIR, made absolute
    std::string coverage; // --coverage: the package runs' lines, summed into one tracefile
    bool fap = false;
    bool both = false;
    bool shrink = false;
    bool update_goldens = false;
    // The packages of the source tree this flipsim was built from, wherever it is run from.
    std::string dist = FLIPSIM_SOURCE_DIR "/dist";
};

// One scenario on one build.
struct Run {
    size_t scenario = 0;
    std::string build;  // "host" or "package"
    std::string folder; // the run's own temporary folder: card/, out, err, transcript
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    std::string timestamp; // when it started, for the report
    double seconds = 0;
    int status = -1;
    bool done = false;
    std::string message; // why it failed, "" when it passed
    std::string log_tail;
    std::vector<std::string> goldens; // "wrote the golden PATH (why)", with --update-goldens
    std::string section;              // --report: the run's section of the page
};

struct Entry {
    std::string file;
    Scenario scenario;
    std::string load_error;
    std::vector<size_t> runs;
    std::string difference; // --both: the first difference, "" when none
    bool compared = false;
    bool reported = false;    // its lines are printed (in file order, once all its runs ended)
    int divergent_frame = -1; // --report: where the page marks the difference
    size_t divergent_log = 0;
};

std::string usage() {
    return "usage: flipsim test [FILES or FOLDERS] [-j N] [--junit FILE] [--coverage FILE.info] "
           "[--fap] [--both] [--shrink] [--update-goldens] [--dist DIR] [--report DIR]; flipsim "
           "compare FILES [-j N] [--junit FILE] [--dist DIR] [--report DIR]";
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "flipsim: %s\n%s\n", printable(message, 2000).c_str(), usage().c_str());
    return EXIT_USAGE;
}

std::string parse_options(const std::vector<std::string>& args, Options& options) {
    options.both = args[0] == "compare";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) -> std::string {
            if (i + 1 >= args.size()) {
                return a + " needs a value";
            }
            out = args[++i];
            return "";
        };
        if (a == "-j") {
            std::string text;
            if (std::string error = value(text); !error.empty()) {
                return error;
            }
            uint64_t jobs = 0;
            if (std::string error = parse_integer(text, 1, 1024, "jobs", jobs); !error.empty()) {
                return "-j: " + error;
            }
            options.jobs = static_cast<unsigned>(jobs);
        } else if (a == "--junit") {
            if (std::string error = value(options.junit); !error.empty()) {
                return error;
            }
        } else if (a == "--report") {
            if (std::string error = value(options.report); !error.empty()) {
                return error;
            }
            if (std::string error = report::check_folder(options.report); !error.empty()) {
                return error;
            }
            std::error_code ignored;
            options.report = fs::absolute(options.report, ignored).string();
        } else if (a == "--coverage" && args[0] == "test") {
            if (std::string error = value(options.coverage); !error.empty()) {
                return error;
            }
        } else if (a == "--dist") {
            if (std::string error = value(options.dist); !error.empty()) {
                return error;
            }
        } else if (a == "--fap" && args[0] == "test") {
            options.fap = true;
        } else if (a == "--both" && args[0] == "test") {
            options.both = true;
        } else if (a == "--shrink" && args[0] == "test") {
            options.shrink = true;
        } else if (a == "--update-goldens" && args[0] == "test") {
            options.update_goldens = true;
        } else if (!a.empty() && a[0] == '-') {
            return "unknown option '" + a + "'";
        } else {
            options.paths.push_back(a);
        }
    }
    if (options.jobs == 0) {
        // The cores this process may run on (as nproc counts them: taskset narrows it).
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        options.jobs = count > 0 ? static_cast<unsigned>(count)
                                 : std::max(1u, std::thread::hardware_concurrency());
    }
    if (!options.coverage.empty() && !options.fap && !options.both) {
        return "--coverage records the package runs: it needs --fap or --both";
    }
    if (options.paths.empty()) {
        if (args[0] == "compare") {
            return "compare needs scenario files";
        }
        options.paths.push_back(".");
    }
    return "";
}

// Every scenario file the paths name: files as given, folders searched for *.scenario.
std::string collect(const std::vector<std::string>& paths, std::vector<std::string>& files) {
    for (const std::string& path : paths) {
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<std::string> found;
            for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
                 it.increment(error)) {
                if (it->is_regular_file(error) && is_scenario_file(it->path().string())) {
                    // Normalizing turns "./a/b.scenario" into "a/b.scenario", so a search from "."
                    // prints short names.
                    found.push_back(it->path().lexically_normal().string());
                }
            }
            if (error) {
                return "cannot search '" + path + "': " + error.message();
            }
            // Directory order is unspecified; sorting makes the order of runs repeatable. It is
            // done per folder, so the order of the paths on the command line is kept.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::exists(path, error)) {
            // A file named outright is taken whatever its suffix. Nothing removes duplicates, so a
            // file reached by two paths runs twice.
            files.push_back(path);
        } else {
            return "no scenario file or folder '" + path + "'";
        }
    }
    if (files.empty()) {
        return "no scenario files (*.scenario) found";
    }
    return "";
}

// Resolves the link to the running executable, so the children run the same program however this
// one was called.
std::string self_path() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? "flipsim" : self.string();
}

std::string make_folder() {
    std::string pattern = (fs::temp_directory_path() / "flipsim-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the real name
    // afterwards. An empty result tells the caller that no folder was made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    // The child gets this subfolder as its storage, apart from out, err and transcript, so
    // comparing cards does not pick those up.
    fs::create_directory(fs::path(pattern) / "card");
    return pattern;
}

// The read error is dropped on purpose of the return type: a run that left no such file simply
// yields no text.
std::string read_or_empty(const std::string& path) {
    std::string bytes;
    read_input_file(path, bytes);
    return bytes;
}

std::string last_lines(const std::string& text, size_t count) {
    size_t at = text.size();
    // A final newline ends the last line and does not begin another, so it is skipped before
    // counting.
    if (at > 0 && text[at - 1] == '\n') {
        --at;
    }
    for (size_t seen = 0; at > 0; --at) {
        // With "a\nb\nc\n" and a count of 2, the scan goes back past the newline after b and stops
        // at the one after a, giving "b\nc\n". If there are fewer lines, at reaches 0 and the
        // whole text is returned.
        if (text[at - 1] == '\n' && ++seen == count) {
            break;
        }
    }
    return text.substr(at);
}

const char* status_meaning(int status) {
    switch (status) {
    case 1:
        return "bad command line or start-up";
    case 2:
        return "script error";
    case 3:
        return "the device halted";
    case 4:
        return "timeout";
    case 5:
        return "leaks or a non-zero result";
    case 6:
        return "an output could not be written";
    case 7:
        return "an expectation failed";
    default:
        return "ended abnormally";
    }
}

// Why a run failed: the runner's last message on standard error, else its status.
std::string failure_message(int status, const std::string& err) {
    std::string message;
    const std::string prefix = "flipsim: ";
    // Looking for the prefix after a newline matches it only at the start of a line. The very
    // first line has no newline before it, so it is tested separately and used only when no later
    // line matches.
    size_t at = err.rfind("\n" + prefix);
    if (err.rfind(prefix, 0) == 0 && at == std::string::npos) {
        at = 0;
    } else if (at != std::string::npos) {
        ++at;
    }
    if (at != std::string::npos) {
        size_t end = err.find('\n', at);
        message = err.substr(at + prefix.size(),
                             end == std::string::npos ? end : end - at - prefix.size());
    }
    // Standard error ending in "flipsim: no match" with status 7 gives "no match (exit 7, an
    // expectation failed)". A negative status comes from a run that did not exit by itself.
    std::string what = status < 0
                           ? "killed by a signal"
                           : "exit " + std::to_string(status) + ", " + status_meaning(status);
    return message.empty() ? what : message + " (" + what + ")";
}

// The signals that stop `flipsim test`; the parent takes them (and SIGCHLD) with sigwaitinfo,
// so they stay blocked there and each child starts with the mask the command started with (and,
// as no handler is installed, the dispositions it started with).
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct SignalMasks {
    sigset_t original;
    sigset_t waited; // the stop signals and SIGCHLD
};

SignalMasks& signal_masks() {
    static SignalMasks masks = [] {
        SignalMasks m;
        pthread_sigmask(SIG_SETMASK, nullptr, &m.original);
        sigemptyset(&m.waited);
        for (int sig : STOP_SIGNALS) {
            // One the command was started ignoring (nohup, a background job of a script) stays
            // ignored, for it and for its children.
            struct sigaction action;
            if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
                sigaddset(&m.waited, sig);
            }
        }
        sigaddset(&m.waited, SIGCHLD);
        return m;
    }();
    return masks;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& folder) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &signal_masks().original);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (folder + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (folder + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> raw;
    std::vector<std::string> copies = argv;
    for (std::string& word : copies) {
        raw.push_back(word.data());
    }
    raw.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Every regular file under root, by its path relative to root.
std::map<std::string, std::string> folder_files(const std::string& root) {
    // A sorted map, so folder_difference reports the same first difference each time. Folders are
    // not recorded, so an empty one makes no difference.
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            files[fs::relative(it->path(), root, error).string()] =
                read_or_empty(it->path().string());
        }
    }
    return files;
}

// What a run's status says for the report: a run that could not run (a bad command line, a
// script error, a timeout, an output it could not write, a signal) is an error, a run whose app
// or expectation went wrong a failure.
JunitCase::Outcome outcome_of(const Run& run) {
    if (run.message.empty()) {
        return JunitCase::Outcome::passed;
    }
    bool failed = run.status == 3 || run.status == 5 || run.status == 7;
    return failed ? JunitCase::Outcome::failure : JunitCase::Outcome::error;
}

// APP.SCENARIO, the scenario being the file's name without .scenario.
std::string classname_of(const std::string& app, const std::string& file) {
    return app + "." + fs::path(file).stem().string();
}

// The cases of each app; `page`, the HTML report when one was written, is attached to each.
std::vector<JunitSuite> junit_suites(const std::vector<Entry>& entries,
                                     const std::vector<Run>& runs, const std::string& started,
                                     const std::string& page) {
    std::map<std::string, JunitSuite> suites;
    std::string host = junit_hostname();
    for (const Entry& entry : entries) {
        std::string app = entry.scenario.app.empty() ? "unknown" : entry.scenario.app;
        JunitSuite& suite = suites[app];
        if (suite.name.empty()) {
            suite = {app, started, host, {}};
        }
        std::string classname = classname_of(app, entry.file);
        if (!entry.load_error.empty()) {
            suite.cases.push_back(
                {classname, "scenario file", 0, JunitCase::Outcome::error, entry.load_error, "",
                 page.empty() ? std::vector<std::string>{} : std::vector<std::string>{page}});
            continue;
        }
        for (size_t index : entry.runs) {
            const Run& run = runs[index];
            JunitCase c{classname,   run.build,    run.seconds, outcome_of(run),
                        run.message, run.log_tail, {}};
            // The pictures a failed screenshot left: the message names them from where the
            // command runs, or (as older runs did) from the scenario's folder.
            for (const std::string& file : screenshot_attachments(run.message)) {
                for (const fs::path& place :
                     {fs::path(file), fs::path(entry.file).parent_path() / file}) {
                    std::error_code error;
                    fs::path path = fs::absolute(place, error);
                    if (!error && fs::exists(path, error)) {
                        c.attachments.push_back(path.lexically_normal().string());
                        break;
                    }
                }
            }
            if (!page.empty()) {
                c.attachments.push_back(page);
            }
            if (!run.timestamp.empty() && run.timestamp < suite.timestamp) {
                suite.timestamp = run.timestamp;
            }
            suite.cases.push_back(c);
        }
        if (entry.compared) {
            bool unrun = entry.difference.rfind("not compared", 0) == 0;
            suite.cases.push_back(
                {classname, "host and package compared", 0,
                 entry.difference.empty() ? JunitCase::Outcome::passed
                 : unrun                  ? JunitCase::Outcome::error
                                          : JunitCase::Outcome::failure,
                 entry.difference, "",
                 page.empty() ? std::vector<std::string>{} : std::vector<std::string>{page}});
        }
    }
    std::vector<JunitSuite> out;
    for (auto& [app, suite] : suites) {
        out.push_back(std::move(suite));
    }
    return out;
}

// Written to R.part, made here beside the target (never an existing file, FIFO or link), and
// renamed over it, so a report is whole or absent.
std::string write_report(const std::string& path, const std::string& text) {
    if (std::string error = replace_file(path, text, path + ".part"); !error.empty()) {
        return "cannot write the report '" + path + "'" + error.substr(error.find("': ") + 1);
    }
    return "";
}

// Called before anything runs, so that a mistyped report path does not cost a whole test session.
// The folder has to be writable, not just the file, because write_report creates its part file
// there.
std::string check_report_path(const std::string& path) {
    std::error_code error;
    fs::path folder = fs::path(path).parent_path();
    // A bare file name such as "report.xml" has no parent path and means the current folder.
    if (folder.empty()) {
        folder = ".";
    }
    if (fs::is_directory(path, error)) {
        return "cannot write the report '" + path + "': it is a folder";
    }
    if (!fs::is_directory(folder, error) || ::access(folder.c_str(), W_OK) != 0) {
        return "cannot write the report '" + path + "': no writable folder '" + folder.string() +
               "'";
    }
    return "";
}

void print_line(const std::string& text) {
    std::string line = printable(text, 4000) + "\n";
    // The whole line goes out in one write and is flushed at once, so progress is visible as runs
    // end even when stdout is a pipe.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Compares the two runs of a scenario once both have ended.
void compare(Entry& entry, const std::vector<Run>& runs) {
    const Run& host = runs[entry.runs[0]];
    const Run& package = runs[entry.runs[1]];
    entry.compared = true;
    Transcript a;
    Transcript b;
    std::string error = transcript_read(host.folder + "/transcript", a);
    if (error.empty()) {
        error = transcript_read(package.folder + "/transcript", b);
    }
    if (!error.empty()) {
        // Both refused the same way before the device booted (a script error, a bad option):
        // that is their two failures, not a difference between the builds.
        if (!host.message.empty() && host.status == package.status &&
            host.message == package.message) {
            entry.compared = false;
            return;
        }
        entry.difference = "not compared: a run left no transcript (" + error + ")";
    } else {
        entry.difference = transcript_difference(a, b);
        report::SuiteEntry marks;
        report::divergence(a, b, marks);
        entry.divergent_frame = marks.divergent_frame;
        entry.divergent_log = marks.divergent_log;
        if (entry.difference.empty()) {
            entry.difference = folder_difference(host.folder + "/card", package.folder + "/card");
        }
        // Two runs that failed the same way are their two failures: nothing passed to compare.
        if (entry.difference.empty() && !host.message.empty() && !package.message.empty()) {
            entry.compared = false;
        }
    }
}

// --shrink: each scenario whose run failed is cut down on the build it failed on, one candidate
// run at a time, and written beside it as NAME.min.
template <typename Command>
void shrink_failures(const std::vector<Entry>& entries, const std::vector<Run>& runs,
                     const Command& command) {
    for (const Entry& entry : entries) {
        const Run* failed = nullptr;
        for (size_t i : entry.runs) {
            // A positive status is required: a run that could not start or was killed by a signal
            // has -1 and is passed over. The first failing build is the one used.
            if (!runs[i].message.empty() && runs[i].status > 0) {
                failed = &runs[i];
                break;
            }
        }
        if (failed == nullptr) {
            continue;
        }
        // Candidates are judged by this signature, taken from the status and message of the
        // original failure.
        std::string want = failure_signature(failed->status, failed->message);
        // Twice the failing run's time plus two seconds, in milliseconds: 1.5 s gives 3000 + 2000
        // = 5000.
        auto bound_ms = static_cast<uint64_t>(failed->seconds * 2000) + 2000;
        // Runs one candidate to its end and returns its failure signature. An empty string means
        // that it passed or could not be run, so it does not count as the same failure.
        auto run = [&](const std::string& file) -> std::string {
            std::string folder = make_folder();
            if (folder.empty()) {
                return "";
            }
            // A candidate that waits far longer than the failing run took (a uart line left
            // after the app returned waits out the timeout) cannot fail the same way.
            // (A run that failed by timing out keeps its own timeout.)
            std::vector<std::string> argv = command(entry, failed->build, file, folder);
            if (failed->status != 4) {
                argv.insert(argv.end(), {"--timeout", std::to_string(bound_ms)});
            }
            int raw = 0;
            pid_t pid = spawn(argv, folder);
            // Waits for this very child, which works because shrinking starts only after the main
            // loop has reaped the parallel runs.
            if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) {
                return "";
            }
            int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            std::string err = read_or_empty(folder + "/err");
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            return status == 0 ? "" : failure_signature(status, failure_message(status, err));
        };
        // "a/b.scenario" becomes "a/b.min", whose suffix keeps a later folder search from picking
        // it up as a scenario.
        fs::path min = fs::path(entry.file).replace_extension(".min");
        int tries = 0;
        auto started = std::chrono::steady_clock::now();
        std::string error = shrink_scenario(entry.file, want, run, min.string(), tries);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        print_line(entry.file + "  " + failed->build + "  " +
                   (error.empty() ? "shrunk to " + min.string() : "not shrunk: " + error) + "  " +
                   std::to_string(tries) + " runs, " + format_seconds(seconds));
    }
}

// A stop signal came: every running child is stopped (SIGTERM, then SIGKILL after a grace) and
// reaped, its folder removed, and it and every run not yet started reported as interrupted.
void interrupt(std::vector<Run>& runs) {
    constexpr auto GRACE = std::chrono::seconds(2);
    for (Run& run : runs) {
        if (run.pid > 0 && !run.done) {
            ::kill(run.pid, SIGTERM);
        }
    }
    auto until = std::chrono::steady_clock::now() + GRACE;
    for (Run& run : runs) {
        if (run.pid > 0 && !run.done) {
            int raw = 0;
            while (::waitpid(run.pid, &raw, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    ::kill(run.pid, SIGKILL);
                    ::waitpid(run.pid, &raw, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            run.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started)
                    .count();
            run.log_tail = last_lines(read_or_empty(run.folder + "/err"), LOG_TAIL_LINES);
        }
        if (!run.done) {
            run.done = true;
            run.status = -1;
            run.message = "interrupted";
        }
        if (!run.folder.empty()) {
            std::error_code ignored;
            fs::remove_all(run.folder, ignored);
        }
    }
}

} // namespace

std::string scenario_runs_help() {
    return "scenarios (a script file starting with 'app NAME' or 'app PATH.fap', then 'options "
           "...' "
           "lines):\n"
           "  flipsim run FILE.scenario [options]   one scenario, headless, in the file's folder,\n"
           "                                        on a new empty card (removed at the end)\n"
           "      --keep-card DIR keep the new card in DIR (a new or empty folder)\n"
           "      --storage DIR   use the card folder DIR as it is instead\n"
           "  flipsim test [FILES or FOLDERS]       every *.scenario, in parallel; one line each\n"
           "      -j N            runs at a time (default: the cores this process may use)\n"
           "      --junit FILE    also write a JUnit XML report\n"
           "      --coverage FILE.info  with --fap or --both: the apps' source lines the\n"
           "                      package runs ran, summed into one lcov tracefile\n"
           "      --fap           run the packages (dist/NAME.fap) instead of the host builds\n"
           "      --both          run each on the host build and the package and compare them\n"
           "      --dist DIR      where the packages are (default: the dist/ of the source tree\n"
           "                      this flipsim was built from)\n"
           "      --shrink        write NAME.min beside each failing scenario: the fewest lines\n"
           "                      and shortest uart strings that still fail the same way\n"
           "      --update-goldens  write each missing or differing golden of an expect\n"
           "                      screenshot (with --both, from the host build's run)\n"
           "      --report DIR    also write an HTML page of every run as DIR/index.html\n"
           "  flipsim compare FILES                 the same as test --both FILES\n"
           "  test and compare exit 0 when every run passed and the builds agreed, 7 otherwise\n";
}

bool is_scenario_runs_command(const std::string& word) {
    return word == "test" || word == "compare";
}

std::string folder_difference(const std::string& host, const std::string& package) {
    // Both folders are read into memory in full before anything is compared.
    std::map<std::string, std::string> a = folder_files(host);
    std::map<std::string, std::string> b = folder_files(package);
    for (const auto& [name, bytes] : a) {
        auto other = b.find(name);
        if (other == b.end()) {
            return "file " + name + ": only the host build's run wrote it";
        }
        if (other->second != bytes) {
            size_t at = 0;
            // Stops at the first unequal byte or at the end of the shorter file: "abcd" against
            // "abXd" gives offset 2, and so does "ab" against "abcd".
            while (at < bytes.size() && at < other->second.size() &&
                   bytes[at] == other->second[at]) {
                ++at;
            }
            return "file " + name + ": host " + std::to_string(bytes.size()) + " bytes, package " +
                   std::to_string(other->second.size()) + ", first difference at offset " +
                   std::to_string(at);
        }
    }
    // Files present on both sides were compared above, so this pass only has to find names the
    // host run lacks.
    for (const auto& [name, bytes] : b) {
        if (a.find(name) == a.end()) {
            return "file " + name + ": only the package's run wrote it";
        }
    }
    return "";
}

int scenario_runs_main(const std::vector<std::string>& args) {
    Options options;
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::fputs(scenario_runs_help().c_str(), stdout);
        return 0;
    }
    if (std::string error = parse_options(args, options); !error.empty()) {
        return usage_error(error);
    }
    for (const std::string* report : {&options.junit, &options.coverage}) {
        if (report->empty()) {
            continue;
        }
        if (std::string error = check_report_path(*report); !error.empty()) {
            return usage_error(error);
        }
    }
    auto command_started = std::chrono::steady_clock::now();
    std::vector<std::string> files;
    if (std::string error = collect(options.paths, files); !error.empty()) {
        return usage_error(error);
    }
    // Results come in file order, whatever order the paths were given in.
    std::stable_sort(files.begin(), files.end());
    std::string self = self_path();
    std::string started = junit_timestamp_now();
    std::error_code ignored;
    std::string dist = fs::absolute(options.dist, ignored).string();

    std::vector<Entry> entries(files.size());
    std::vector<Run> runs;
    Tracefile coverage;
    std::string coverage_error;
    for (size_t i = 0; i < files.size(); ++i) {
        Entry& entry = entries[i];
        entry.file = files[i];
        entry.load_error = load_scenario(files[i], entry.scenario);
        if (!entry.load_error.empty()) {
            continue;
        }
        std::vector<std::string> builds;
        if (!entry.scenario.package.empty()) {
            builds = {"package"};
        } else if (options.both) {
            builds = {"host", "package"};
        } else {
            builds = {options.fap ? "package" : "host"};
        }
        for (const std::string& build : builds) {
            entry.runs.push_back(runs.size());
            Run run;
            run.scenario = i;
            run.build = build;
            runs.push_back(run);
        }
    }

    size_t passed = 0;
    size_t failed = 0;
    // The child's command line for one scenario file on one build, in folder.
    auto command = [&](const Entry& entry, const std::string& build, const std::string& file,
                       const std::string& folder) {
        std::vector<std::string> argv = {self,
                                         "run",
                                         file,
                                         "--storage",
                                         folder + "/card",
                                         "--transcript",
                                         folder + "/transcript"};
        if (build == "package" && entry.scenario.package.empty()) {
            argv.insert(argv.end(), {"--fap", dist + "/" + entry.scenario.app + ".fap"});
        }
        if (!options.report.empty() && file == entry.file) {
            argv.insert(argv.end(), {"--report", folder + "/report"});
        }
        if (build == "package" && !options.coverage.empty()) {
            argv.insert(argv.end(), {"--coverage", folder + "/coverage.info"});
        }
        return argv;
    };
    auto start = [&](Run& run) {
        const Entry& entry = entries[run.scenario];
        run.folder = make_folder();
        run.started = std::chrono::steady_clock::now();
        run.timestamp = junit_timestamp_now();
        if (run.folder.empty()) {
            run.done = true;
            run.message = "cannot make a temporary folder";
            return;
        }
        std::vector<std::string> argv = command(entry, run.build, entry.file, run.folder);
        // One build writes a golden; with --both the package's run compares with it.
        bool paired_package = run.build == "package" && entry.runs.size() == 2;
        if (options.update_goldens && !paired_package) {
            argv.push_back("--update-goldens");
        }
        run.pid = spawn(argv, run.folder);
        if (run.pid < 0) {
            run.done = true;
            run.message = "cannot start " + self;
        }
    };
    auto finish = [&](Run& run, int raw) {
        run.done = true;
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::string err = read_or_empty(run.folder + "/err");
        run.log_tail = last_lines(err, LOG_TAIL_LINES);
        // The goldens the run wrote, each said on a line of its own.
        const std::string prefix = "flipsim: ";
        const std::string wrote = prefix + "wrote the golden ";
        for (size_t at = 0; (at = err.find(wrote, at)) != std::string::npos; at += wrote.size()) {
            if (at == 0 || err[at - 1] == '\n') {
                size_t from = at + prefix.size();
                size_t end = err.find('\n', from);
                run.goldens.push_back(
                    err.substr(from, end == std::string::npos ? end : end - from));
            }
        }
        if (run.status != 0) {
            run.message = failure_message(run.status, err);
        }
        // Every package run's lines count, whether it passed or not (the child writes them on
        // every way out).
        if (run.build == "package" && !options.coverage.empty()) {
            std::string lines;
            if (read_input_file(run.folder + "/coverage.info", lines).empty()) {
                if (std::string error = tracefile_add(lines, coverage); !error.empty()) {
                    coverage_error = entries[run.scenario].file + ": its tracefile, " + error;
                }
            }
        }
    };
    // An entry's lines once all its runs have ended, entries in file order and runs in build
    // order, so that the output reads the same however the runs were scheduled.
    size_t printed = 0;
    auto print_ready = [&] {
        for (; printed < entries.size(); ++printed) {
            Entry& entry = entries[printed];
            if (!entry.load_error.empty()) {
                print_line(entry.file + "  -  failed  " + entry.load_error);
                ++failed;
                continue;
            }
            if (!entry.reported) {
                return;
            }
            for (size_t i : entry.runs) {
                const Run& run = runs[i];
                std::string line = entry.file + "  " + run.build + "  " +
                                   (run.message.empty() ? "passed" : "failed") + "  " +
                                   format_seconds(run.seconds);
                for (const std::string& golden : run.goldens) {
                    line += "  " + golden;
                }
                print_line(run.message.empty() ? line : line + "  " + run.message);
                (run.message.empty() ? passed : failed) += 1;
            }
            if (entry.compared) {
                print_line(entry.file + "  host and package  " +
                           (entry.difference.empty() ? "same" : "differ  " + entry.difference));
                (entry.difference.empty() ? passed : failed) += 1;
            }
        }
    };
    auto report = [&](Run& run) {
        Entry& owner = entries[run.scenario];
        bool all_done = std::all_of(owner.runs.begin(), owner.runs.end(),
                                    [&](size_t i) { return runs[i].done; });
        if (!all_done) {
            return;
        }
        if (owner.runs.size() == 2) {
            compare(owner, runs);
        }
        for (size_t i : owner.runs) {
            if (!options.report.empty()) {
                report::SuiteRun about{owner.file,
                                       owner.scenario.app,
                                       runs[i].build,
                                       runs[i].message.empty(),
                                       runs[i].seconds,
                                       runs[i].message,
                                       ""};
                std::string id = report::section_id(
                    owner.scenario.app, fs::path(owner.file).stem().string(), runs[i].build);
                fs::create_directory(options.report, ignored);
                runs[i].section =
                    report::harvest(runs[i].folder + "/report", options.report, id, about);
            }
            fs::remove_all(runs[i].folder, ignored);
        }
        owner.reported = true;
        print_ready();
    };

    print_ready();
    // The stop signals and the children's ends are taken in turn by sigwaitinfo: a signal that
    // comes while a child is being reaped waits for the loop, and none is lost between them.
    const SignalMasks& masks = signal_masks();
    pthread_sigmask(SIG_BLOCK, &masks.waited, nullptr);
    int stopped_by = 0;
    size_t next = 0;
    size_t running = 0;
    // With --update-goldens a pair's package run waits for the host run that writes the goldens
    // it compares with.
    auto may_start = [&](const Run& run) {
        const Entry& entry = entries[run.scenario];
        return !options.update_goldens || entry.runs.size() != 2 || run.build != "package" ||
               runs[entry.runs[0]].done;
    };
    while ((next < runs.size() || running > 0) && stopped_by == 0) {
        while (next < runs.size() && running < options.jobs && may_start(runs[next])) {
            Run& run = runs[next++];
            start(run);
            if (run.done) {
                report(run);
            } else {
                ++running;
            }
        }
        int raw = 0;
        pid_t pid = ::waitpid(-1, &raw, WNOHANG);
        if (pid == 0) {
            siginfo_t info;
            int sig = sigwaitinfo(&masks.waited, &info);
            if (sig > 0 && sig != SIGCHLD) {
                stopped_by = sig;
            }
            continue;
        }
        if (pid < 0) {
            break;
        }
        for (Run& run : runs) {
            if (run.pid == pid && !run.done) {
                --running;
                finish(run, raw);
                report(run);
                break;
            }
        }
    }
    if (stopped_by != 0) {
        interrupt(runs);
    }
    pthread_sigmask(SIG_SETMASK, &masks.original, nullptr);
    if (options.shrink && stopped_by == 0) {
        shrink_failures(entries, runs, command);
    }
    print_line(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed in " +
               format_seconds(
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - command_started)
                       .count()) +
               (stopped_by != 0 ? ", interrupted" : ""));
    int status = failed == 0 ? 0 : EXIT_FAILED;
    if (!options.report.empty()) {
        std::vector<report::SuiteEntry> pages;
        for (const Entry& entry : entries) {
            report::SuiteEntry page;
            page.file = entry.file;
            page.app = entry.scenario.app.empty() ? "unknown" : entry.scenario.app;
            page.load_error = entry.load_error;
            page.compared = entry.compared;
            page.difference = entry.difference;
            page.divergent_frame = entry.divergent_frame;
            page.divergent_log = entry.divergent_log;
            for (size_t i : entry.runs) {
                page.runs.push_back({entry.file, entry.scenario.app, runs[i].build,
                                     runs[i].message.empty(), runs[i].seconds, runs[i].message,
                                     runs[i].section});
            }
            pages.push_back(std::move(page));
        }
        if (std::string error = report::write_suite(options.report, pages); !error.empty()) {
            std::fprintf(stderr, "flipsim: %s\n", error.c_str());
            status = EXIT_OUTPUT;
        }
    }
    if (!options.junit.empty()) {
        std::string page = options.report.empty() ? "" : options.report + "/index.html";
        if (std::string error =
                write_report(options.junit, junit_xml(junit_suites(entries, runs, started, page)));
            !error.empty()) {
            std::fprintf(stderr, "flipsim: %s\n", error.c_str());
            status = EXIT_OUTPUT;
        }
    }
    if (!options.coverage.empty()) {
        std::string error = coverage_error;
        if (error.empty()) {
            error = write_report(options.coverage, tracefile_text(coverage));
        }
        if (!error.empty()) {
            std::fprintf(stderr, "flipsim: --coverage: %s\n", error.c_str());
            status = EXIT_OUTPUT;
        }
    }
    if (stopped_by != 0) {
        // Ends by the signal, as a shell and CI expect of an interrupted command.
        std::fflush(nullptr);
        ::signal(stopped_by, SIG_DFL);
        ::raise(stopped_by);
    }
    return status;
}

} // namespace sim
