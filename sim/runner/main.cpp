// flipsim: starts one app on the simulated device, on this terminal or headless from a script,
// and ends with the app's result and the audit of what it left behind.
//
// Exit status: 0 clean; 1 bad command line or start-up; 2 script error; 3 device halted;
// 4 timeout; 5 the audit found leaks or the app returned non-zero; 6 an output could not be
// written (standard output, the log, a screenshot, --uart-out).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/fap/runner.h"
#include "sim/render/png.h"
#include "sim/runner/app_table.h"
#include "sim/runner/input_file.h"
#include "sim/runner/interactive.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"
#include "sim/runner/status_line.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_SCRIPT = 2;
constexpr int EXIT_TIMEOUT = 4;
constexpr int EXIT_AUDIT = 5;
constexpr int EXIT_OUTPUT = 6;
// Room for a message that names what it refuses; what a user's file holds is cut there.
constexpr size_t MESSAGE_BYTES = 2000;

// One message on standard error, with what came from outside made printable.
void say(const std::string& message) {
    std::string line = "flipsim: " + sim::printable(message, MESSAGE_BYTES) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int usage_error(const std::string& message) {
    say(message);
    std::fprintf(stderr, "usage: flipsim <app> [options]; flipsim --help for more\n");
    return EXIT_USAGE;
}

std::string app_names() {
    std::string names;
    for (const sim::AppEntry* app = sim::app_table(); app->name != nullptr; ++app) {
        if (app->listed) {
            names += (names.empty() ? "" : ", ") + std::string(app->name);
        }
    }
    return names;
}

void print_help() {
    std::string keys;
    for (const std::string& line : sim::key_map()) {
        keys += "  " + line + "\n";
    }
    std::printf("usage: flipsim <app> [options]\n\napps: %s\n\noptions:\n%s\nscript commands "
                "(one a line; -e separates them with ';'):\n%s\ninteractive keys:\n%s",
                app_names().c_str(), sim::options_help().c_str(), sim::commands_help().c_str(),
                keys.c_str());
    std::printf(
        "\nexit status:\n"
        "  0  the app returned 0 and the audit is clean\n"
        "  1  bad command line or start-up\n"
        "  2  script error\n"
        "  3  the device halted (the crash call)\n"
        "  4  timeout\n"
        "  5  the audit found leaks, or the app returned non-zero\n"
        "  6  an output could not be written (standard output, the log, a screenshot, --uart-out)\n"
        "\nexamples:\n"
        "  flipsim vellano --tilt 10,-5\n"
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
std::string load_script(const sim::RunSettings& settings, std::vector<sim::ScriptLine>& lines,
                        std::string& origin, bool& readable) {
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
    for (const sim::ScriptLine& line : lines) {
        if (std::string error = sim::check_command(line.words); !error.empty()) {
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
    return sim::write_png(settings.screenshot, sim::control::frame_pixels(), settings.scale);
}

void screenshot_at_halt() {
    if (std::string error = write_screenshot(); !error.empty()) {
        say(error);
    }
}

[[noreturn]] void abandon(int status, const std::string& message) {
    std::fflush(stdout);
    say(message);
    if (std::string error = write_screenshot(); !error.empty()) {
        say(error);
    }
    // The app's threads are still running: leave without running static destructors.
    std::quick_exit(status);
}

int finish_run(const sim::RunSettings& settings, int32_t result) {
    std::vector<std::string> leaks = sim::control::finish();
    std::vector<std::string> failures;
    if (!settings.fap_file.empty()) {
        std::string report = sim::fap::stack_report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        if (!settings.stats_file.empty()) {
            if (std::string error = sim::fap::write_stats(settings.stats_file); !error.empty()) {
                failures.push_back(error);
            }
        }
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
    for (const std::string& failure : sim::output_failures()) {
        failures.push_back(failure);
    }
    for (const std::string& failure : failures) {
        say(failure);
    }
    if (!failures.empty()) {
        return EXIT_OUTPUT;
    }
    return leaks.empty() && result == 0 ? 0 : EXIT_AUDIT;
}

// The simulated deadline ends a normal run. This ends one stuck where the core is never given
// up (a loop that makes no firmware call): the same bound on the wall clock, plus a grace.
void start_watchdog(const sim::RunSettings& settings) {
    constexpr uint64_t GRACE_NS = 2'000'000'000;
    uint64_t limit = sim::sched::wall_ns() + static_cast<uint64_t>(settings.timeout_ms) * 1000000u +
                     static_cast<uint64_t>(settings.linger_ms) * 1000000u + GRACE_NS;
    std::thread([limit, timeout = settings.timeout_ms] {
        while (sim::sched::wall_ns() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        abandon(EXIT_TIMEOUT, "the run did not end within " + std::to_string(timeout) +
                                  " ms (--timeout) of wall-clock time: the device is stuck "
                                  "where it never gives up its core");
    }).detach();
}

int run_headless(const sim::RunSettings& settings, const std::vector<sim::ScriptLine>& lines,
                 const std::string& origin) {
    const sim::RunContext run = sim::run_context();
    std::string limit = std::to_string(settings.timeout_ms) + " ms (--timeout)";
    if (!sim::control::wait_first_frame(run.ms_left(settings.timeout_ms)) &&
        !sim::control::wait_app(0)) {
        abandon(EXIT_TIMEOUT, "the app drew no frame within " + limit);
    }
    for (const sim::ScriptLine& line : lines) {
        std::string where = origin + ":" + std::to_string(line.number);
        std::string out;
        std::string error = sim::run_command(line.words, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (run.expired()) {
            abandon(EXIT_TIMEOUT, "the run did not end within " + limit + " (at " + where + ")");
        }
        if (!error.empty()) {
            abandon(EXIT_SCRIPT, where + ": " + error);
        }
    }
    int32_t result = 0;
    if (!sim::control::wait_app(run.ms_left(settings.timeout_ms), &result)) {
        abandon(EXIT_TIMEOUT, "the app did not return within " + limit);
    }
    // What the device does after the app (the console taking UART 0 back) can be watched.
    sim::sched::sleep_until(sim::uptime_ns() +
                            static_cast<uint64_t>(settings.linger_ms) * 1000000u);
    return finish_run(settings, result);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage_error("no app given (apps: " + app_names() + ")");
    }
    if (args[0] == "--help" || args[0] == "-h") {
        print_help();
        return 0;
    }
    const sim::AppEntry* app = sim::app_table();
    while (app->name != nullptr && args[0] != app->name) {
        ++app;
    }
    if (app->name == nullptr) {
        return usage_error("unknown app '" + args[0] + "' (apps: " + app_names() + ")");
    }
    sim::RunSettings settings;
    std::vector<std::string> options(args.begin() + 1, args.end());
    for (const std::string& option : options) {
        if (option == "--help" || option == "-h") {
            print_help();
            return 0;
        }
    }
    if (std::string error = sim::parse_options(options, settings); !error.empty()) {
        return usage_error(error);
    }
    if (!settings.stats_file.empty() && settings.fap_file.empty()) {
        return usage_error("--stats counts guest instructions: it needs --fap");
    }
    bool scripted = !settings.script_file.empty() || !settings.script_text.empty();
    if (settings.headless && !scripted) {
        return usage_error("--headless needs --script FILE or -e TEXT");
    }
    if (settings.headless && !settings.record_file.empty()) {
        return usage_error("--record writes an interactive session; a headless run has none");
    }
    settings.log_header = log_header(args);
    std::vector<sim::ScriptLine> lines;
    std::string origin;
    if (scripted) {
        bool readable = true;
        if (std::string error = load_script(settings, lines, origin, readable); !error.empty()) {
            // A script file that cannot be read is a bad command line; what it says, a script
            // error.
            if (!readable) {
                return usage_error(error);
            }
            say(error);
            return EXIT_SCRIPT;
        }
    }
    if (settings.headless) {
        settings.bounded = true;
    } else {
        if (std::string error = sim::interactive_prepare(settings); !error.empty()) {
            return usage_error(error);
        }
        if (settings.log_file.empty()) {
            settings.log_file = "flipsim.log";
        }
    }
    sim::control::Entry entry = app->entry;
    if (!settings.fap_file.empty()) {
        // A package the loader refuses is refused before anything boots.
        if (std::string error = sim::fap::load(settings.fap_file, !settings.stats_file.empty());
            !error.empty()) {
            say(error);
            return EXIT_USAGE;
        }
        entry = sim::fap::run_entry;
    }
    if (std::string error = sim::boot_device(settings); !error.empty()) {
        abandon(EXIT_USAGE, error);
    }
    sim::set_halt_hook(screenshot_at_halt);
    sim::control::start_app(app->name, entry);
    if (settings.headless) {
        start_watchdog(settings);
        return run_headless(settings, lines, origin);
    }
    sim::InteractiveEnd end =
        sim::run_interactive(settings, {app->name, entry, std::move(lines), origin});
    int status = finish_run(settings, end.result);
    if (!end.script_error.empty()) {
        say(end.script_error);
        return EXIT_SCRIPT;
    }
    return status;
}
