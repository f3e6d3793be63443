// flipsim: starts one app on the simulated device, on this terminal or headless from a script,
// and ends with the app's result and the audit of what it left behind.
//
// Exit statuses: sim/runner/reference.cpp's table, which --help and the generated pages print.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui.h"
#include "sim/core/device_object.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/fap/coverage.h"
#include "sim/fap/gdb_server.h"
#include "sim/fap/gdb_target.h"
#include "sim/fap/runner.h"
#include "sim/render/png.h"
#include "sim/host/ending_signals.h"
#include "sim/host/exit_cleanup.h"
#include "sim/host/input_file.h"
#include "sim/runner/interactive.h"
#include "sim/runner/launch.h"
#include "sim/runner/reference.h"
#include "sim/runner/replay_header.h"
#include "sim/runner/scenario.h"
#include "sim/runner/scenario_runs.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"
#include "sim/runner/status_line.h"
#include "sim/runner/report.h"
#include "sim/runner/transcript.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_SCRIPT = 2;
constexpr int EXIT_TIMEOUT = 4;
constexpr int EXIT_AUDIT = 5;
constexpr int EXIT_OUTPUT = 6;
constexpr int EXIT_EXPECT = 7;
// Room for a message that names what it refuses; what a user's file holds is cut there.
constexpr size_t MESSAGE_BYTES = 2000;

// The host thread that ends a run its own waits cannot end (start_watchdog), a part of its own:
// made once the device has booted, it is stopped before the core it reads goes. A stop wakes
// it from its nap, so that the run's end does not wait for it.
struct Watchdog : sim::DeviceThread {};

// The runner's part of the run's device: what was started, and how far the run's ending has
// come.
struct Run {
    // What was started; the run's end and its reports go through it.
    sim::Launch launch;
    // Set once the transcript is written: a run that ends early writes it with its own status,
    // and the halt hook that follows must not write it again as a halt.
    std::atomic<bool> transcript_written{false};
    // Set once the run has begun to end: by the first abandon, or once finish_run has stopped
    // the device. The watchdog stands down then.
    std::atomic<bool> ending{false};
    // Whether the run is interactive: a signal then gives the terminal back before it says
    // anything.
    std::atomic<bool> on_terminal{false};
};

Run& the_run() {
    return sim::device_part<Run>();
}

// One message on standard error, with what came from outside made printable.
void say(const std::string& message) {
    std::string line = "flipsim: " + sim::printable(message, MESSAGE_BYTES) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int usage_error(const std::string& message) {
    say(message);
    std::fprintf(stderr, "usage: flipsim <app>|<package.fap> [options]; flipsim --help for more\n");
    return EXIT_USAGE;
}

void print_help() {
    std::string keys;
    for (const std::string& line : sim::key_map()) {
        keys += "  " + line + "\n";
    }
    std::printf("usage: flipsim <app>|<package.fap> [options]\n"
                "       flipsim run|test|compare ...   (scenario files, below)\n"
                "       flipsim --version\n\n%s\napps: %s\n\n"
                "options:\n%s\nscript commands (one a line; -e separates them with ';'):\n%s\n%s\n"
                "interactive keys:\n%s",
                sim::first_argument_help().c_str(), sim::app_names().c_str(),
                sim::options_help().c_str(), sim::commands_help().c_str(),
                sim::scenario_runs_help().c_str(), keys.c_str());
    std::printf("\nexit status:\n");
    for (const sim::ExitStatus& status : sim::exit_statuses()) {
        std::printf("  %d  %s\n", status.code, status.meaning);
    }
    std::printf(
        "\na headless script that ends while the app still runs ends it with a short Back after\n"
        "its last line (the run then takes the app's result and audit as usual); an interactive\n"
        "run leaves the app running for you.\n"
        "\nexamples:\n"
        "  flipsim vellano --tilt 10,-5\n"
        "  flipsim dist/corvash.fap   (the device package, as thread \"corvash\")\n"
        "  flipsim corvash --uart-link /tmp/flipper-uart   (then: picocom -b 115200 "
        "--imap crcrlf /tmp/flipper-uart)\n"
        "  flipsim vellano --record session.txt\n"
        "  flipsim vellano --headless --timeout 60000 --script session.txt --screenshot end.png\n"
        "  flipsim corvash --headless -e 'uart \"hello\\r\\n\"; wait 50; frame; key "
        "back'\n");
}

// "<date and time> flipsim <arguments>": where one run's lines start in a log file that
// several runs append to.
std::string log_header(const std::vector<std::string>& args) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    std::string line = "==== " + std::string(stamp) + " flipsim";
    for (const std::string& arg : args) {
        bool plain = !arg.empty() && arg.find_first_of(" \t'\"\\;$`") == std::string::npos;
        line += " " + (plain ? arg : "'" + arg + "'");
    }
    return line;
}

// Reads, tokenizes and checks the whole script before anything starts: every error is one
// line "FILE:LINE: message".
std::string load_script(const sim::RunSettings& settings, const std::string& app_id,
                        const std::vector<std::string>& options,
                        std::vector<sim::ScriptLine>& lines, std::string& origin, bool& readable) {
    std::string text = settings.script_text;
    bool semicolons = true;
    origin = "-e";
    if (!settings.script_file.empty()) {
        origin = settings.script_file;
        if (std::string error = sim::read_input_file(settings.script_file, text); !error.empty()) {
            readable = false;
            return "the script " + error.substr(std::string("cannot read ").size());
        }
        semicolons = false;
    }
    if (std::string error = sim::parse_script(text, semicolons, lines); !error.empty()) {
        // "line N: problem" becomes "FILE:N: problem".
        return origin + ":" + error.substr(5);
    }
    // A recording starts with the lines that make it a scenario; they must fit this run.
    if (std::string error =
            sim::accept_replay_header(lines, origin, app_id, settings.fap_file, options);
        !error.empty()) {
        return error;
    }
    for (const sim::ScriptLine& line : lines) {
        if (std::string error = sim::check_command(line.words, line.quoted); !error.empty()) {
            return origin + ":" + std::to_string(line.number) + ": " + error;
        }
    }
    return "";
}

// The last frame as a screenshot when the run asked for one; on every way out that has a frame.
std::string write_screenshot() {
    sim::RunSettings settings = sim::run_settings();
    if (settings.screenshot.empty() || sim::control::frame_number() == 0) {
        return "";
    }
    return sim::write_png(settings.screenshot, sim::control::frame_pixels(), settings.scale,
                          sim::run_context().ms_left(settings.timeout_ms));
}

// The package's coverage, when asked for; on every way out that ran it.
std::string write_coverage() {
    sim::RunSettings settings = sim::run_settings();
    if (settings.coverage_file.empty()) {
        return "";
    }
    return sim::fap::write_coverage(settings.coverage_file);
}

// The run's transcript when one was asked for, with the last frame and the audit as they are.
void write_transcript(const std::vector<std::string>& leaks, int status) {
    the_run().transcript_written = true;
    sim::transcript_note_frame(0);
    if (std::string error = sim::transcript_write(sim::run_settings().transcript, leaks, status);
        !error.empty()) {
        say(error);
    }
}

// The package's counts and stack use, when asked for; on every way out that ran it.
std::string write_stats() {
    sim::RunSettings settings = sim::run_settings();
    if (settings.stats_file.empty() || the_run().launch.write_stats == nullptr) {
        return "";
    }
    return the_run().launch.write_stats(settings.stats_file);
}

// The run's HTML report when one was asked for and the device booted, with the last frame.
std::string write_report(int status, const std::string& message) {
    if (!sim::report::wanted() || !sim::device_booted()) {
        return "";
    }
    sim::report::note_frame(0);
    return sim::report::write(status, message);
}

// A run that ends early keeps what it was asked to write, up to its end: the evidence of how
// it failed.
void outputs_at_halt(int status, const std::string& message) {
    if (std::string error = write_screenshot(); !error.empty()) {
        say(error);
    }
    if (std::string error = write_coverage(); !error.empty()) {
        say(error);
    }
    if (std::string error = write_stats(); !error.empty()) {
        say(error);
    }
    if (!the_run().transcript_written) {
        write_transcript(sim::control::audit_now(), status);
    }
    // A run abandoned on its own (a failed expectation, a timeout) has written its page already.
    if (std::string error = write_report(status, message); !error.empty()) {
        say(error);
    }
}

// The scenario's name in the report: the scenario or script file's stem, "run" for -e text.
std::string report_scenario(const std::string& scenario_file, const sim::RunSettings& settings) {
    std::string file = !scenario_file.empty() ? scenario_file : settings.script_file;
    if (file.empty()) {
        return "run";
    }
    std::string stem = std::filesystem::path(file).stem().string();
    return stem.empty() ? "run" : stem;
}

// The end of a run that abandon's caller has claimed (set the_run().ending) for itself.
[[noreturn]] void abandon_claimed(int status, const std::string& message, int ended_by,
                                  bool name_running) {
    sim::run_is_ending();
    if (ended_by != 0) {
        sim::exit_by_signal(ended_by);
    }
    std::string text = sim::printable(message, MESSAGE_BYTES);
    if (status == EXIT_TIMEOUT && name_running && the_run().launch.stop_running != nullptr) {
        // Guest code still running at the deadline is named, and stopped where it stands.
        for (const std::string& line : the_run().launch.stop_running()) {
            text += "; " + line;
        }
    }
    // What the ports hold goes out first: the report reads the card, the peer waits for it.
    sim::sched::flush_ports();
    sim::fap::gdb::run_ended(status);
    sim::recording_end("the run ended: " + text);
    // An app still running holds what it holds: only a returned app's audit says anything.
    write_transcript(sim::control::wait_app(0) ? sim::control::audit_now()
                                               : std::vector<std::string>{"the app still running"},
                     status);
    if (std::string error = write_report(status, text); !error.empty()) {
        say(error);
    }
    // The app's threads are still running: the run ends without running static destructors,
    // writing the last screenshot and the coverage on the way (the halt hook, once the device
    // has booted).
    sim::end_run(status, text);
}

// ended_by: the signal that ends the run, which the process then ends by; 0 for the others.
// name_running: a timeout names the guest code still running (not when it never began).
[[noreturn]] void abandon(int status, const std::string& message, int ended_by = 0,
                          bool name_running = true) {
    if (the_run().ending.exchange(true)) {
        // Another thread is already ending the process.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    abandon_claimed(status, message, ended_by, name_running);
}

// Headless --gdb-wait: how long the app waits for its first debugger without --timeout.
constexpr uint32_t DEFAULT_ATTACH_WAIT_MS = 60000;

void no_debugger(uint32_t waited_ms) {
    abandon(EXIT_TIMEOUT,
            "gdb: no debugger attached within " + std::to_string(waited_ms) + " ms (--gdb-wait)", 0,
            false);
}

// " at 2.022009 s of device time": when a run was ended from outside, which its trace reaches.
std::string at_device_time() {
    uint64_t ns = sim::uptime_ns();
    char at[64];
    std::snprintf(at, sizeof at, " at %llu.%06llu s of device time",
                  static_cast<unsigned long long>(ns / 1000000000u),
                  static_cast<unsigned long long>(ns % 1000000000u / 1000u));
    return at;
}

// The first ending signal of a started run ends it as a failure does, keeping its outputs up to
// that moment, on its own thread while the signal thread takes any second one.
void end_by_signal(int number) {
    std::string at = at_device_time();
    if (the_run().on_terminal) {
        sim::interactive_leave_screen();
    }
    char name[16];
    abandon(128 + number, std::string("ended by ") + sim::ending_signal_name(number, name) + at,
            number);
}

// Ctrl-C on the interactive screen: the terminal is given back already.
void interrupt() {
    abandon(130, "interrupted" + at_device_time());
}

int finish_run(const sim::RunSettings& settings, int32_t result) {
    sim::transcript_note_frame(0);
    // Finishing the outputs from here on: a signal now ends the process at once, and a signal's
    // ending never meets this one's tear-down of the app.
    sim::run_is_ending();
    std::vector<std::string> leaks = sim::control::finish();
    the_run().ending = true;
    std::vector<std::string> failures;
    std::string report = the_run().launch.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    if (std::string error = write_stats(); !error.empty()) {
        failures.push_back(error);
    }
    if (std::string error = write_coverage(); !error.empty()) {
        failures.push_back(error);
    }
    if (std::string error = write_screenshot(); !error.empty()) {
        failures.push_back(error);
    }
    if (leaks.empty()) {
        std::printf("audit: clean\n");
    }
    for (const std::string& leak : leaks) {
        std::printf("audit: leak: %s\n", leak.c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        failures.push_back("cannot write standard output");
    }
    if (result != 0) {
        say("the app returned " + std::to_string(result));
    }
    // An output that reported its failure both ways (returned, and to the run's list) is
    // named once.
    for (const std::string& failure : sim::output_failures()) {
        if (std::find(failures.begin(), failures.end(), failure) == failures.end()) {
            failures.push_back(failure);
        }
    }
    int status = leaks.empty() && result == 0 ? 0 : EXIT_AUDIT;
    std::string why = result != 0 ? "the app returned " + std::to_string(result) : "";
    for (const std::string& leak : leaks) {
        why += (why.empty() ? "audit: leak: " : "; leak: ") + leak;
    }
    if (std::string error = write_report(failures.empty() ? status : EXIT_OUTPUT,
                                         failures.empty() ? why : failures.front());
        !error.empty()) {
        failures.push_back(error);
    }
    if (!settings.transcript.empty()) {
        if (std::string error = sim::transcript_write(settings.transcript, leaks, status);
            !error.empty()) {
            failures.push_back(error);
        }
    }
    for (const std::string& failure : failures) {
        say(failure);
    }
    return failures.empty() ? status : EXIT_OUTPUT;
}

// A handler running this long is stuck: a healthy one takes microseconds (of host time).
constexpr uint64_t STUCK_NS = 100'000'000;

// "pin C0's edge callback has not returned for 812 ms" while an interrupt handler has run for
// STUCK_NS or more of host time; "" otherwise.
std::string stuck_handler() {
    uint64_t since = 0;
    std::string busy = sim::interrupt_running(&since);
    uint64_t now = sim::sched::wall_ns();
    if (busy.empty() || now - since < STUCK_NS) {
        return "";
    }
    return busy + " has not returned for " + std::to_string((now - since) / 1000000u) + " ms";
}

// How long after the deadline the watchdog waits for the run's own timeout paths to end it.
constexpr uint64_t WATCHDOG_GRACE_NS = 250'000'000;

// The simulated deadline ends a normal run, exactly. This ends one that its own waits cannot
// end: code that never reaches a switch point (a callback of the app that never returns, a
// loop that calls no firmware) holds the core, and the simulated clock stops with it. So the
// watchdog keeps the same bound on the host's clock, from now, and fires a little after it,
// naming what still runs. Its clock stands still while a debugger holds the core.
void start_watchdog(const sim::RunContext& run, const std::string& limit) {
    uint64_t now = sim::uptime_ns();
    uint64_t left = run.deadline_ns > now ? run.deadline_ns - now : 0;
    uint64_t fire = sim::sched::watch_ns() + left + WATCHDOG_GRACE_NS;
    Watchdog& watchdog = sim::device_part<Watchdog>();
    watchdog.thread = std::thread(sim::with_device([fire, limit, &watchdog] {
        // Past the bound, a run whose core still moves is only slower than real time (a
        // loaded host): its own deadline ends it. One whose core stands still is stuck.
        uint64_t moves = sim::sched::progress();
        uint64_t moved_at = sim::sched::watch_ns();
        while (!watchdog.nap(std::chrono::milliseconds(20))) {
            uint64_t wall = sim::sched::watch_ns();
            if (uint64_t seen = sim::sched::progress(); seen != moves) {
                moves = seen;
                moved_at = wall;
            }
            if (wall >= fire && wall - moved_at >= WATCHDOG_GRACE_NS) {
                break;
            }
        }
        // A run that has begun to end, or a device that ends, needs no watchdog: it stands
        // down rather than wait for the ending that is under way (which joins it).
        if (watchdog.stopping || the_run().ending.exchange(true)) {
            return;
        }
        std::string message = "the run did not end within " + limit;
        if (std::string stuck = stuck_handler(); !stuck.empty()) {
            message += ": " + stuck;
        }
        abandon_claimed(EXIT_TIMEOUT, message, 0, true);
    }));
}

int run_headless(const sim::RunSettings& settings, const std::vector<sim::ScriptLine>& lines,
                 const std::string& origin) {
    const sim::RunContext run = sim::run_context();
    std::string limit = std::to_string(settings.timeout_ms) + " ms (--timeout)";
    start_watchdog(run, limit);
    // The first frame, or the app's return without one: that ends the run by its result.
    bool drawn = false;
    while (!(drawn = sim::control::wait_first_frame(run.ms_left(20))) &&
           !sim::control::wait_app(0)) {
        if (run.expired()) {
            abandon(EXIT_TIMEOUT, "the app drew no frame within " + limit);
        }
    }
    if (!drawn && !sim::control::wait_first_frame(0)) {
        int32_t result = 0;
        sim::control::wait_app(0, &result);
        say("the app returned before drawing a frame; the script was not run");
        return finish_run(settings, result);
    }
    sim::headless_recording_begin();
    for (const sim::ScriptLine& line : lines) {
        std::string where = origin + ":" + std::to_string(line.number);
        const std::string& name = line.words[0];
        if (name != "wait" && name != "frame" && name != "screen" && name != "screenshot" &&
            name != "expect") {
            sim::recording_line(sim::line_text(line));
        }
        std::string out;
        sim::report::note_line(line);
        std::string error = sim::run_command(line.words, out, line.quoted);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (run.expired()) {
            // A command that waited out the deadline behind a stuck handler names the handler.
            std::string stuck = stuck_handler();
            abandon(EXIT_TIMEOUT, "the run did not end within " + limit +
                                      (stuck.empty() ? " (at " + where + ")" : ": " + stuck));
        }
        if (!error.empty()) {
            if (sim::looks_at_screen(line.words)) {
                sim::report::note_frame(line.number, true);
            }
            abandon(line.words[0] == "expect" ? EXIT_EXPECT : EXIT_SCRIPT, where + ": " + error);
        }
        // The frames the script looked at, for comparing two builds' runs.
        if (sim::looks_at_screen(line.words)) {
            sim::transcript_note_frame(line.number);
            sim::report::note_frame(line.number);
        }
    }
    // A script that has said all it had ends the app as Back would, instead of leaving it to
    // the timeout. What its last lines sent is handled first (a Back of its own among them), so
    // the app never gets a second one.
    if (!lines.empty() && !sim::control::wait_app(0)) {
        sim::control::settle(20, 1000);
        if (!sim::control::wait_app(std::min(50u, run.ms_left(settings.timeout_ms)))) {
            sim::control::press(INPUT_KEY_BACK);
        }
    }
    int32_t result = 0;
    if (!sim::control::wait_app(run.ms_left(settings.timeout_ms), &result)) {
        abandon(EXIT_TIMEOUT, "the app did not return within " + limit);
    }
    sim::recording_end("the app returned " + std::to_string(result));
    // What the device does after the app (the console taking UART 0 back) can be watched, up
    // to the deadline like the rest of the run, on the simulated clock.
    uint64_t linger_ns = static_cast<uint64_t>(settings.linger_ms) * 1000000u;
    uint64_t until = sim::uptime_ns() + linger_ns;
    bool cut = run.deadline_ns != 0 && run.deadline_ns < until;
    sim::sched::sleep_until(cut ? run.deadline_ns : until);
    if (cut) {
        say("--linger cut short at the " + limit + " deadline");
    }
    return finish_run(settings, result);
}

// flipsim with its arguments, on the calling thread's device.
int flipsim(std::vector<std::string> args) {
    // The generated pages (make docs): hidden from --help, which they describe.
    if (!args.empty() && args[0] == "--help-reference") {
        if (args.size() != 2) {
            return usage_error("--help-reference needs one of markdown, man, bash, apps");
        }
        std::string error;
        std::string page = sim::reference_page(args[1], error);
        if (!error.empty()) {
            return usage_error(error);
        }
        std::fwrite(page.data(), 1, page.size(), stdout);
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : EXIT_OUTPUT;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("%s\n", sim::version_line().c_str());
        return 0;
    }
    uint32_t attach_wait_ms = 0;
    if (!args.empty() && sim::is_scenario_runs_command(args[0])) {
        return sim::scenario_runs_main(args);
    }
    // From here on the ending signals are taken on a thread of their own, so that a run they end
    // can still finish its outputs: blocked before any other thread starts.
    sim::watch_ending_signals();
    // The device's end is the process's: its result's message and status, from the ending
    // thread (a host callback that never returns would keep this one from ever seeing it).
    sim::set_ended_hook(sim::exit_process_with);
    // flipsim run FILE.scenario [options]: the scenario's own command line and script.
    std::vector<sim::ScriptLine> preset;
    std::string preset_origin;
    if (!args.empty() && args[0] == "run") {
        int status = 0;
        if (std::string error = sim::scenario_command_line(args, preset, preset_origin, status);
            !error.empty()) {
            if (status == EXIT_USAGE) {
                return usage_error(error);
            }
            say(error);
            return status;
        }
    }
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        }
    }
    // The first argument names the app or the package, unless it is already an option.
    std::string first = !args.empty() && args[0].rfind("-", 0) != 0 ? args[0] : "";
    sim::RunSettings settings;
    std::vector<std::string> options(args.begin() + (first.empty() ? 0 : 1), args.end());
    if (std::string error = sim::parse_options(options, settings); !error.empty()) {
        return usage_error(error);
    }
    bool usage = true;
    if (std::string error = sim::make_launch(first, settings, the_run().launch, usage);
        !error.empty()) {
        if (usage) {
            return usage_error(error);
        }
        say(error);
        return EXIT_USAGE;
    }
    if (!settings.gdb.empty() && settings.fap_file.empty()) {
        return usage_error("--gdb debugs the device package: it needs --fap or a package file");
    }
    if (settings.gdb_wait && settings.gdb.empty()) {
        return usage_error("--gdb-wait waits for a debugger: it needs --gdb");
    }
    if (!settings.gdb.empty()) {
        if (std::string error = sim::fap::gdb::check_address(settings.gdb); !error.empty()) {
            return usage_error(error);
        }
        // A person at the debugger takes their time: only an explicit --timeout bounds the run.
        // The wait for a headless run's first debugger is the exception: nobody is at a prompt
        // to notice that none came.
        attach_wait_ms = settings.timeout_given ? settings.timeout_ms : DEFAULT_ATTACH_WAIT_MS;
        if (!settings.timeout_given) {
            settings.timeout_ms = 0xFFFFFFFEu;
        }
    }
    if (const char* dir = std::getenv("FLIPSIM_COVERAGE_DIR");
        dir != nullptr && settings.coverage_file.empty() && !settings.fap_file.empty() &&
        access((settings.fap_file.substr(0, settings.fap_file.size() - 4) + ".debug").c_str(),
               R_OK) == 0) {
        // make coverage: every run of a package with its debug file leaves a tracefile there.
        settings.coverage_file =
            std::string(dir) + "/" + the_run().launch.id + "-" + std::to_string(getpid()) + ".info";
    }
    if (!settings.coverage_file.empty() && settings.fap_file.empty()) {
        return usage_error(
            "--coverage records the package's lines: it needs --fap or a package file");
    }
    bool scripted =
        !settings.script_file.empty() || !settings.script_text.empty() || !preset_origin.empty();
    if (settings.headless && !scripted) {
        return usage_error("--headless needs --script FILE or -e TEXT");
    }
    if (!settings.headless && sim::report::wanted()) {
        return usage_error("--report writes a headless run's page: it needs --headless");
    }
    settings.log_header = log_header(args);
    std::vector<sim::ScriptLine> lines;
    std::string origin;
    if (!preset_origin.empty()) {
        lines = std::move(preset);
        origin = preset_origin;
        for (const sim::ScriptLine& line : lines) {
            if (std::string error = sim::check_command(line.words, line.quoted); !error.empty()) {
                say(origin + ":" + std::to_string(line.number) + ": " + error);
                return EXIT_SCRIPT;
            }
        }
    } else if (scripted) {
        bool readable = true;
        if (std::string error =
                load_script(settings, the_run().launch.id, options, lines, origin, readable);
            !error.empty()) {
            // A script file that cannot be read is a bad command line; what it says, a script
            // error.
            if (!readable) {
                return usage_error(error);
            }
            say(error);
            return EXIT_SCRIPT;
        }
    }
    std::string header = sim::replay_header(the_run().launch.id, settings.fap_file, options);
    if (settings.headless) {
        settings.bounded = true;
        if (!settings.record_file.empty()) {
            if (std::string error = sim::recording_open(settings, header); !error.empty()) {
                say(error);
                return EXIT_OUTPUT;
            }
        }
    } else {
        if (std::string error = sim::interactive_prepare(settings, header); !error.empty()) {
            // A recording that cannot be written is an output like the others.
            if (error.rfind("cannot write the recording", 0) == 0) {
                say(error);
                return EXIT_OUTPUT;
            }
            return usage_error(error);
        }
        if (settings.log_file.empty()) {
            settings.log_file = "flipsim.log";
        }
    }
    if (!settings.fap_file.empty()) {
        if (!settings.coverage_file.empty()) {
            sim::fap::coverage::enable();
        }
        if (!settings.gdb.empty()) {
            sim::fap::gdb::enable(settings.gdb_wait, attach_wait_ms,
                                  settings.headless ? no_debugger : nullptr);
            std::string attach;
            std::string fallback;
            if (std::string error = sim::fap::gdb::serve(
                    settings.gdb, settings.fap_file, sim::fap::loaded_package(), attach, fallback);
                !error.empty()) {
                return usage_error(error);
            }
            say(std::string("gdb: ") +
                (settings.gdb_wait ? "the app waits for a debugger; attach with: "
                                   : "attach with: ") +
                attach);
            say("gdb: to place the package by hand in a debugger that has it as its file: " +
                fallback);
        }
    }
    sim::report::set_run(the_run().launch.id, report_scenario(preset_origin, settings),
                         settings.fap_file.empty() ? "host" : "package");
    if (std::string error = sim::boot_device(settings); !error.empty()) {
        sim::interactive_boot_failed();
        // An output that would not open (a FIFO nobody read) failed as an output; the rest is
        // a bad start.
        abandon(sim::output_failures().empty() ? EXIT_USAGE : EXIT_OUTPUT, error);
    }
    sim::set_halt_hook(outputs_at_halt);
    the_run().on_terminal = !settings.headless;
    the_run().launch.watch(sim::run_context().deadline_ns,
                           std::to_string(settings.timeout_ms) + " ms (--timeout)");
    sim::control::start_app(the_run().launch.id, the_run().launch.entry);
    // Once the app is started, whose thread the ending reads (a signal before it ends the
    // process at once).
    sim::set_signal_end(end_by_signal);
    if (settings.headless) {
        int status = run_headless(settings, lines, origin);
        sim::fap::gdb::run_ended(status);
        return status;
    }
    sim::InteractiveEnd end = sim::run_interactive(
        settings, {the_run().launch.id, the_run().launch.display_name, the_run().launch.runs_from,
                   the_run().launch.entry, the_run().launch.stop_running, interrupt,
                   std::move(lines), origin});
    int status = finish_run(settings, end.result);
    sim::fap::gdb::run_ended(status);
    if (!end.script_error.empty()) {
        say(end.script_error);
        return end.expectation_failed ? EXIT_EXPECT : EXIT_SCRIPT;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A FIFO or pipe whose reader left fails its write (EPIPE), named like any other output.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    {
        // The run's device: every part of it is made inside, on this thread or on one it
        // starts, and it ends here once the run's outputs are finished (a run that ends early
        // ends the process instead, with its outputs finished the same way).
        sim::Device device;
        sim::DeviceScope scope(device);
        status = flipsim(std::vector<std::string>(argv + 1, argv + argc));
    }
    return status;
}
