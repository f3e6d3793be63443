// The runner's own options (--headless, --script, -e, --log, --log-level, --scale,
// --screenshot, --timeout, --record, --linger, --uart-crlf) and script commands (key, wait, frame,
// screen, screenshot), in the same tables as the peripherals' ones.
#include "platform/gui.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/host/output_file.h"
#include "sim/module.h"
#include "sim/render/ascii.h"
#include "sim/render/png.h"
#include "sim/runner/parse.h"
#include "sim/runner/session.h"

namespace sim {
namespace {

// One hour, the upper bound of both the wait command and --linger.
constexpr uint32_t LONGEST_WAIT_MS = 3600000;

struct KeyName {
    const char* name;
    uint8_t key;
};

// The names the key command accepts, matched exactly and in lower case; check_key's usage text
// repeats them and must change with this table.
const KeyName KEYS[] = {
    {"up", INPUT_KEY_UP},       {"down", INPUT_KEY_DOWN}, {"left", INPUT_KEY_LEFT},
    {"right", INPUT_KEY_RIGHT}, {"ok", INPUT_KEY_OK},     {"back", INPUT_KEY_BACK},
};

// Like the other opt_ functions, it stores into parsing_settings() and returns "" or the reason
// the value is refused. An option without a value ignores its argument.
std::string opt_headless(const char*) {
    parsing_settings().headless = true;
    return "";
}

std::string opt_script(const char* value) {
    parsing_settings().script_file = value;
    return "";
}

// Repeated -e options add up: "key ok" followed by "wait 50" gives "key ok;wait 50". The separator
// is left out while the text is still empty.
std::string opt_text(const char* value) {
    std::string& text = parsing_settings().script_text;
    text += (text.empty() ? "" : ";") + std::string(value);
    return "";
}

std::string opt_log(const char* value) {
    // Checked while parsing, so a bad path is refused before the run instead of when the log is
    // opened.
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    parsing_settings().log_file = value;
    return "";
}

std::string opt_log_level(const char* value) {
    // The index is the level, so "warn" is 3. Level 1 has no name: its slot is empty, and the i !=
    // 1 test below keeps an empty value from matching it. It can still be given as the number 1.
    static const char* const names[] = {"none", "", "error", "warn", "info", "debug", "trace"};
    std::string text = value;
    parsing_settings().log_level_given = true;
    for (uint8_t i = 0; i < 7; ++i) {
        if (i != 1 && text == names[i]) {
            parsing_settings().log_level = i;
            return "";
        }
    }
    uint64_t level = 0;
    // An empty result means success. The parser's own message is replaced, because this option
    // takes names as well as numbers.
    if (!parse_integer(text, 0, 6, "a level", level).empty()) {
        return "needs 0-6 or none, error, warn, info, debug, trace, not '" + text + "'";
    }
    parsing_settings().log_level = static_cast<uint8_t>(level);
    return "";
}

std::string opt_scale(const char* value) {
    uint64_t scale = 0;
    // A tighter limit than write_png's max_png_scale of 64; at 32 the picture is 4096 x 2048.
    if (std::string error = parse_integer(value, 1, 32, "a scale", scale); !error.empty()) {
        return error;
    }
    parsing_settings().scale = static_cast<int>(scale);
    return "";
}

std::string opt_screenshot(const char* value) {
    // Refuses a missing or read-only folder now, before the whole run has been spent on a picture
    // that is written only at exit.
    if (std::string error = check_png_path(value); !error.empty()) {
        return error;
    }
    parsing_settings().screenshot = value;
    return "";
}

// Only an empty value is refused here; whether the file exists or is a package is not looked at.
std::string opt_fap(const char* value) {
    if (*value == '\0') {
        return "needs a package file";
    }
    parsing_settings().fap_file = value;
    return "";
}

std::string opt_stats(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    parsing_settings().stats_file = value;
    return "";
}

std::string opt_cpu_clock(const char*) {
    parsing_settings().cpu_clock = true;
    return "";
}

// The text is kept as given, with only an empty value refused; telling a port from a unix: path is
// left to the code that uses it.
std::string opt_gdb(const char* value) {
    if (*value == '\0') {
        return "needs a port or unix:PATH";
    }
    parsing_settings().gdb = value;
    return "";
}

std::string opt_gdb_wait(const char*) {
    parsing_settings().gdb_wait = true;
    return "";
}

std::string opt_coverage(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    parsing_settings().coverage_file = value;
    return "";
}

std::string opt_timeout(const char* value) {
    parsing_settings().timeout_given = true;
    // Both 0 and the largest 32-bit value, 0xFFFFFFFF, are out of range. The result goes straight
    // into the settings.
    return parse_ms(value, 1, 0xFFFFFFFEu, parsing_settings().timeout_ms);
}

std::string opt_record(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        // The prefix tells this failure apart from those of the other output options, which return
        // the path error as it is.
        return "cannot write the recording: " + error;
    }
    parsing_settings().record_file = value;
    return "";
}

std::string opt_linger(const char* value) {
    // Unlike --timeout this accepts 0, which means no lingering.
    return parse_ms(value, 0, LONGEST_WAIT_MS, parsing_settings().linger_ms);
}

// Shares the pace field with --fast, so when both are given the one applied last decides.
std::string opt_realtime(const char*) {
    parsing_settings().pace = Pace::Realtime;
    return "";
}

std::string opt_fast(const char*) {
    parsing_settings().pace = Pace::Fast;
    return "";
}

std::string opt_transcript(const char* value) {
    if (std::string error = check_output_path(value); !error.empty()) {
        return error;
    }
    parsing_settings().transcript = value;
    return "";
}

std::string opt_uart_crlf(const char*) {
    parsing_settings().uart_crlf = true;
    return "";
}

// The pointer leads into the static KEYS table, so it stays valid for the whole program; nullptr
// means an unknown name.
const KeyName* find_key(const std::string& name) {
    for (const KeyName& key : KEYS) {
        if (name == key.name) {
            return &key;
        }
    }
    return nullptr;
}

// Changes nothing, so it can serve both as the table's check and as the first step of cmd_key.
std::string check_key(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) {
        return "usage: key <up|down|left|right|ok|back> [short|long]";
    }
    if (find_key(args[0]) == nullptr) {
        return "unknown key '" + args[0] + "'";
    }
    if (args.size() == 2 && args[1] != "short" && args[1] != "long") {
        return "press must be short or long, not '" + args[1] + "'";
    }
    return "";
}

std::string cmd_key(const std::vector<std::string>& args, std::string&) {
    // Checked again here because the next step dereferences find_key's result, which is null for
    // an unknown key. With one argument the press is short.
    if (std::string error = check_key(args); !error.empty()) {
        return error;
    }
    control::press(find_key(args[0])->key, args.size() == 2 && args[1] == "long");
    return "";
}

// Shared by the check and the command, so both accept the same values. The result is in
// nanoseconds because the argument may have a fraction of a millisecond.
std::string parse_wait(const std::vector<std::string>& args, uint64_t& ns) {
    if (args.size() != 1) {
        return "usage: wait <milliseconds>";
    }
    return parse_ms_fraction(args[0], LONGEST_WAIT_MS, ns);
}

// Only the error matters; the parsed time is dropped.
std::string check_wait(const std::vector<std::string>& args) {
    uint64_t ns = 0;
    return parse_wait(args, ns);
}

// Waits the simulated time asked, or up to the run's deadline when that comes first (the
// runner then ends the run as timed out).
std::string cmd_wait(const std::vector<std::string>& args, std::string&) {
    uint64_t ns = 0;
    if (std::string error = parse_wait(args, ns); !error.empty()) {
        return error;
    }
    uint64_t until = uptime_ns() + ns;
    // The core is the session's own: it reads the booted run's deadline from there.
    uint64_t deadline = run_context().deadline_ns;
    // A deadline of 0 means there is none. At 2 s of uptime, "wait 5000" aims for 7 s, but with a
    // deadline at 6 s it sleeps only until 6 s.
    if (deadline != 0 && deadline < until) {
        until = deadline;
    }
    sched::sleep_until(until);
    return "";
}

// What the frame commands look at: the last frame once the device has settled, so that one
// right after a key shows what the key caused.
gui::Frame settled_frame() {
    // Waits for 20 ms of quiet, but for no more than 1000 ms. The result is ignored, so an app
    // that keeps drawing still yields its latest frame instead of an error.
    gui::settle(20, 1000);
    return gui::last_frame();
}

// Serves the commands whose usage is just their name.
std::string check_no_args(const std::vector<std::string>& args, const char* name) {
    return args.empty() ? "" : std::string("usage: ") + name;
}

std::string check_frame(const std::vector<std::string>& args) {
    return check_no_args(args, "frame");
}

// Appends a block such as "frame 12", one line per drawing call, then "end". A frame without calls
// still gets its first and last line, so a reader can rely on both.
std::string cmd_frame(const std::vector<std::string>& args, std::string& out) {
    if (std::string error = check_frame(args); !error.empty()) {
        return error;
    }
    // A copy, so the number and the calls belong to the same frame even if the app draws again
    // meanwhile.
    gui::Frame frame = settled_frame();
    out += "frame " + std::to_string(frame.number) + "\n";
    for (const std::string& call : frame.calls) {
        out += call + "\n";
    }
    out += "end\n";
    return "";
}

std::string check_screen(const std::vector<std::string>& args) {
    return check_no_args(args, "screen");
}

std::string cmd_screen(const std::vector<std::string>& args, std::string& out) {
    if (std::string error = check_screen(args); !error.empty()) {
        return error;
    }
    // A block of its own, like frame's, so that two dumps never run together.
    gui::Frame frame = settled_frame();
    // "end" follows the picture directly, so it stands on its own line only if render_ascii ends
    // the last row with a newline.
    out += "screen " + std::to_string(frame.number) + "\n" + render_ascii(frame.pixels) + "end\n";
    return "";
}

std::string check_screenshot(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return "usage: screenshot <file.png>";
    }
    // Finds a bad folder without drawing or writing anything; the scale was already limited when
    // --scale was parsed.
    return check_png_path(args[0]);
}

// Checks only the argument count again, since write_png reports path trouble itself and the folder
// may have changed since the check.
std::string cmd_screenshot(const std::vector<std::string>& args, std::string&) {
    if (args.size() != 1) {
        return "usage: screenshot <file.png>";
    }
    RunSettings settings = run_settings();
    // The last argument limits the wait for a FIFO's reader to what is left of the run's time, so
    // a screenshot nobody reads does not hold the script for ever.
    return write_png(args[0], settled_frame().pixels, settings.scale,
                     run_context().ms_left(settings.timeout_ms));
}

// Each row holds the name, the placeholder of its value, the help text and the function that
// applies it. A null placeholder marks an option without a value, and its function ignores the
// argument.
const Option OPTIONS[] = {
    {"--headless", nullptr, "run without a terminal screen; needs --script or -e", opt_headless},
    {"--script", "FILE", "script to run once the app has drawn its first frame", opt_script},
    {"-e", "TEXT", "script lines separated by ';'", opt_text},
    {"--log", "FILE", "append log lines to FILE (interactive default: flipsim.log)", opt_log},
    {"--log-level", "L", "0-6 or none, error, warn, info, debug, trace (default trace)",
     opt_log_level},
    {"--scale", "N", "screenshot pixels per screen pixel (default 4)", opt_scale},
    {"--screenshot", "FILE", "write the last frame as PNG at exit", opt_screenshot},
    {"--timeout", "MS", "headless: the run ends by then, script included (default 10000)",
     opt_timeout},
    {"--fap", "FILE",
     "run the device package FILE (e.g. dist/vellano.fap) on an emulated Cortex-M4 instead of "
     "the host build",
     opt_fap},
    {"--stats", "FILE", "with a package: write guest instruction counts and stack peaks as JSON",
     opt_stats},
    {"--cpu-clock", nullptr,
     "with a package: each guest instruction takes one cycle of the 64 MHz core on the clock",
     opt_cpu_clock},
    {"--gdb", "PORT",
     "with --fap: serve GDB's remote protocol on 127.0.0.1:PORT (0 picks one) or unix:PATH",
     opt_gdb},
    {"--gdb-wait", nullptr, "with --gdb: hold the app before its entry until a debugger attaches",
     opt_gdb_wait},
    {"--coverage", "FILE", "with --fap: write the app's source lines that ran as lcov",
     opt_coverage},
    {"--record", "FILE",
     "write the session (keys, tilts, UART input) as a scenario that flipsim run replays",
     opt_record},
    {"--linger", "MS",
     "headless: keep the device running this long after the app returns (up to --timeout)",
     opt_linger},
    {"--transcript", "FILE",
     "headless: write the frames the script looked at, the app's UART bytes, the log and the "
     "audit (what flipsim compare compares)",
     opt_transcript},
    {"--uart-crlf", nullptr, "interactive: Enter typed into UART 0 sends CR LF (default CR)",
     opt_uart_crlf},
    {"--realtime", nullptr,
     "hold the simulated clock to the wall clock (default for interactive runs and --uart-link)",
     opt_realtime},
    {"--fast", nullptr, "run the simulated clock as fast as the host allows (headless default)",
     opt_fast},
};

// Each row holds the name, the usage line, a check without effects and the function that runs the
// command. The run functions validate their arguments again and do not rely on the check having
// been called.
const ScriptCommand COMMANDS[] = {
    {"key", "key <up|down|left|right|ok|back> [short|long]", check_key, cmd_key},
    {"wait", "wait <ms>", check_wait, cmd_wait},
    {"frame", "frame", check_frame, cmd_frame},
    {"screen", "screen", check_screen, cmd_screen},
    {"screenshot", "screenshot <file.png>", check_screenshot, cmd_screenshot},
};

} // namespace

// A const object at namespace scope is local to its file by default; extern lets the module list
// refer to it. The null entries are hooks this module does not need, which is why control::finish
// tests stop before calling it.
extern const Module core_module = {
    "core", OPTIONS, COMMANDS, nullptr, nullptr, nullptr, nullptr,
};

} // namespace sim
