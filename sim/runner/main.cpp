// flipsim: starts one app on the simulated device, on this terminal or headless from a script,
// and ends with the app's result and the audit of what it left behind.
//
// Exit status: 0 clean; 1 bad command line or start-up; 2 script error; 3 device halted;
// 4 timeout; 5 the audit found leaks (or the app returned non-zero).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "sim/control.h"
#include "sim/render/png.h"
#include "sim/runner/app_table.h"
#include "sim/runner/interactive.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"
#include "sim/runner/status_line.h"

namespace {

int usage_error(const std::string& message) {
    std::fprintf(stderr, "flipsim: %s\n", message.c_str());
    std::fprintf(stderr, "usage: flipsim <app> [options]; flipsim --help for more\n");
    return 1;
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
        "\nexamples:\n"
        "  flipsim vellano --tilt 10,-5\n"
        "  flipsim corvash --uart-link /tmp/flipper-uart   (then: picocom -b 115200 "
        "--imap crcrlf /tmp/flipper-uart)\n"
        "  flipsim vellano --record session.txt\n"
        "  flipsim vellano --headless --timeout 60000 --script session.txt --screenshot end.png\n"
        "  flipsim corvash --headless -e 'uart \"hello\\r\\n\"; wait 50; frame; key "
        "back'\n");
}

// Reads and checks the whole script before anything starts.
std::string load_script(const sim::RunSettings& settings, std::vector<sim::ScriptLine>& lines,
                        std::string& origin) {
    std::string text = settings.script_text;
    bool semicolons = true;
    origin = "-e";
    if (!settings.script_file.empty()) {
        std::ifstream in(settings.script_file, std::ios::binary);
        if (!in) {
            return "cannot read script '" + settings.script_file + "'";
        }
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
        semicolons = false;
        origin = settings.script_file;
    }
    if (std::string error = sim::parse_script(text, semicolons, lines); !error.empty()) {
        return origin + ": " + error;
    }
    for (const sim::ScriptLine& line : lines) {
        if (std::string error = sim::check_command(line.words); !error.empty()) {
            return origin + ": line " + std::to_string(line.number) + ": " + error;
        }
    }
    return "";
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

[[noreturn]] void abandon(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "flipsim: %s\n", message.c_str());
    std::fflush(stderr);
    // The app's threads are still running: leave without running static destructors.
    std::quick_exit(status);
}

int finish_run(const sim::RunSettings& settings, int32_t result) {
    std::vector<std::string> leaks = sim::control::finish();
    if (!settings.screenshot.empty()) {
        std::string error =
            sim::write_png(settings.screenshot, sim::control::frame_pixels(), settings.scale);
        if (!error.empty()) {
            std::fprintf(stderr, "flipsim: %s\n", error.c_str());
        }
    }
    if (leaks.empty()) {
        std::printf("audit: clean\n");
    }
    for (const std::string& leak : leaks) {
        std::printf("audit: leak: %s\n", leak.c_str());
    }
    std::fflush(stdout);
    if (result != 0) {
        std::fprintf(stderr, "flipsim: the app returned %d\n", result);
    }
    return leaks.empty() && result == 0 ? 0 : 5;
}

int run_headless(const sim::RunSettings& settings, const std::vector<sim::ScriptLine>& lines,
                 const std::string& origin) {
    uint32_t timeout = settings.timeout_ms;
    auto started = std::chrono::steady_clock::now();
    auto remaining = [&]() -> uint32_t {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
        return spent >= timeout ? 0u : timeout - static_cast<uint32_t>(spent);
    };
    if (!sim::control::wait_first_frame(timeout) && !sim::control::wait_app(0)) {
        abandon(4, "the app drew no frame within " + std::to_string(timeout) + " ms");
    }
    for (const sim::ScriptLine& line : lines) {
        std::string out;
        std::string error = sim::run_command(line.words, out);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        if (!error.empty()) {
            abandon(2, origin + ": line " + std::to_string(line.number) + ": " + error);
        }
    }
    int32_t result = 0;
    if (!sim::control::wait_app(remaining(), &result)) {
        abandon(4, "the app did not return within " + std::to_string(timeout) + " ms");
    }
    // What the device does after the app (the console taking UART 0 back) can be watched.
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.linger_ms));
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
    std::vector<sim::ScriptLine> lines;
    std::string origin;
    settings.log_header = log_header(args);
    if (settings.headless) {
        if (settings.script_file.empty() && settings.script_text.empty()) {
            return usage_error("--headless needs --script FILE or -e TEXT");
        }
        if (!settings.record_file.empty()) {
            return usage_error("--record writes an interactive session; a headless run has none");
        }
        if (std::string error = load_script(settings, lines, origin); !error.empty()) {
            return usage_error(error);
        }
    } else {
        if (!settings.script_file.empty() || !settings.script_text.empty()) {
            if (std::string error = load_script(settings, lines, origin); !error.empty()) {
                return usage_error(error);
            }
        }
        if (std::string error = sim::interactive_prepare(settings); !error.empty()) {
            return usage_error(error);
        }
        if (settings.log_file.empty()) {
            settings.log_file = "flipsim.log";
        }
    }
    if (std::string error = sim::boot_device(settings); !error.empty()) {
        abandon(1, error);
    }
    sim::control::start_app(app->name, app->entry);
    if (settings.headless) {
        return run_headless(settings, lines, origin);
    }
    sim::InteractiveEnd end =
        sim::run_interactive(settings, {app->name, app->entry, std::move(lines), origin});
    int status = finish_run(settings, end.result);
    if (!end.script_error.empty()) {
        std::fprintf(stderr, "flipsim: %s\n", end.script_error.c_str());
        return 2;
    }
    return status;
}
