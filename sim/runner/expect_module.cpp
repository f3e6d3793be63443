// The script's expectations: `expect screen|pixel|screenshot|uart|log|file|exit|audit ...`,
// each checked whole before boot like every other line, each taking `within MS` to wait until
// it holds. A failed one returns "expected ..., got ..." with what was there; the runner makes
// that the run's end (exit status 7).
//
// Like `frame`, an expectation first lets the device settle, so one right after a key sees
// what the key caused.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/core/log.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/render/png.h"
#include "sim/host/input_file.h"
#include "sim/runner/parse.h"
#include "sim/runner/recorder.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"
#include "sim/storage/control.h"
#include "sim/uart/control.h"

namespace sim {
namespace {

constexpr uint32_t LONGEST_WAIT_MS = 3600000;
// How much of what was there a failure quotes.
constexpr size_t SHOWN_BYTES = 60;
constexpr size_t SHOWN_LOG_LINES = 3;

const char* const USAGE =
    "usage: expect screen \"TEXT\" | pixel X Y on|off | screenshot FILE.png | uart \"BYTES\" | "
    "log \"TEXT\" | file PATH \"BYTES\"|FILE | exit N | audit clean [within MS]";

enum class Kind { screen, pixel, screenshot, uart, log, file, exit, audit };

struct Expectation {
    Kind kind = Kind::screen;
    std::string text;       // screen, uart, log: what must appear; file: the bytes or the file
    bool from_file = false; // file: text names a file holding the bytes
    std::string path;       // screenshot: the golden file; file: the path on the card
    int x = 0;
    int y = 0;
    bool on = false;
    int32_t result = 0; // exit
    uint32_t within_ms = 0;
};

// Where the "since the last expect uart/log" marks stand; a boot starts them afresh.
struct Marks {
    std::mutex mutex;
    size_t uart = 0; // bytes of UART 0's transmissions already matched
    size_t log = 0;  // log lines already matched
};

Marks& marks() {
    static Marks instance;
    return instance;
}

std::string parse(const std::vector<std::string>& given, Expectation& e) {
    std::vector<std::string> args = given;
    if (args.size() >= 3 && args[args.size() - 2] == "within") {
        if (std::string error = parse_ms(args.back(), 0, LONGEST_WAIT_MS, e.within_ms);
            !error.empty()) {
            return "within: " + error;
        }
        args.resize(args.size() - 2);
    }
    if (args.empty()) {
        return USAGE;
    }
    const std::string& what = args[0];
    auto count = [&](size_t n) { return args.size() == n; };
    if (what == "screen" && count(2)) {
        e.kind = Kind::screen;
        e.text = args[1];
        return "";
    }
    if (what == "pixel" && count(4)) {
        e.kind = Kind::pixel;
        uint64_t x = 0;
        uint64_t y = 0;
        if (std::string error = parse_integer(args[1], 0, Bitmap::width - 1, "x", x);
            !error.empty()) {
            return error;
        }
        if (std::string error = parse_integer(args[2], 0, Bitmap::height - 1, "y", y);
            !error.empty()) {
            return error;
        }
        if (args[3] != "on" && args[3] != "off") {
            return "a pixel is on or off, not '" + args[3] + "'";
        }
        e.x = static_cast<int>(x);
        e.y = static_cast<int>(y);
        e.on = args[3] == "on";
        return "";
    }
    if (what == "screenshot" && count(2)) {
        e.kind = Kind::screenshot;
        e.path = args[1];
        Bitmap golden;
        int scale = 0;
        return read_png(e.path, golden, scale);
    }
    if ((what == "uart" || what == "log") && count(2)) {
        e.kind = what == "uart" ? Kind::uart : Kind::log;
        e.text = args[1];
        return "";
    }
    if (what == "file" && count(3)) {
        e.kind = Kind::file;
        e.path = args[1];
        e.text = args[2];
        // A quoted word is the bytes themselves; a bare one names the file that holds them.
        e.from_file = !argument_quoted(2);
        if (e.path.empty()) {
            return "expect file needs a path";
        }
        return e.from_file ? check_input_file(e.text) : "";
    }
    if (what == "exit" && count(2)) {
        e.kind = Kind::exit;
        bool negative = !args[1].empty() && args[1][0] == '-';
        uint64_t magnitude = 0;
        if (std::string error = parse_integer(negative ? args[1].substr(1) : args[1], 0, 0x7FFFFFFF,
                                              "an exit value", magnitude);
            !error.empty()) {
            return "expected an exit value, not '" + args[1] + "'";
        }
        e.result = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                                 : static_cast<int64_t>(magnitude));
        return "";
    }
    if (what == "audit" && count(2) && args[1] == "clean") {
        e.kind = Kind::audit;
        return "";
    }
    return USAGE;
}

std::string shown(const std::string& bytes) {
    return script_quote(bytes);
}

std::string shown_tail(const std::string& bytes) {
    if (bytes.empty()) {
        return "nothing";
    }
    if (bytes.size() <= SHOWN_BYTES) {
        return shown(bytes);
    }
    return "..." + shown(bytes.substr(bytes.size() - SHOWN_BYTES));
}

// What the expectation says, after "expected ".
std::string describe(const Expectation& e) {
    switch (e.kind) {
    case Kind::screen:
        return "screen " + shown(e.text);
    case Kind::pixel:
        return "pixel " + std::to_string(e.x) + " " + std::to_string(e.y) + (e.on ? " on" : " off");
    case Kind::screenshot:
        return "the screen of " + e.path;
    case Kind::uart:
        return "uart " + shown(e.text);
    case Kind::log:
        return "log " + shown(e.text);
    case Kind::file:
        return "file " + e.path + " " + (e.from_file ? "as " + e.text : shown(e.text));
    case Kind::exit:
        return "exit " + std::to_string(e.result);
    case Kind::audit:
        return "audit clean";
    }
    return "";
}

// The strings the frame draws, in the order it draws them.
std::vector<std::string> drawn_strings(const std::vector<std::string>& calls) {
    std::vector<std::string> strings;
    std::vector<std::string> words;
    for (const std::string& call : calls) {
        if (call.rfind("draw_str", 0) != 0 || !tokenize(call, words).empty() || words.empty()) {
            continue;
        }
        strings.push_back(words.back());
    }
    return strings;
}

// The card's path for a file the app names (/ext/P, /data/P) or one relative to the folder.
std::filesystem::path card_path(const std::string& path) {
    std::filesystem::path root = storage::root();
    if (path.rfind("/ext/", 0) == 0) {
        return root / path.substr(5);
    }
    if (path.rfind("/data/", 0) == 0) {
        return root / "apps_data" / app_name() / path.substr(6);
    }
    return root / path;
}

struct Verdict {
    bool holds = false;
    std::string got;
};

struct ScreenDiff {
    Bitmap golden; // read once, before the first try
    std::string golden_error;
    Bitmap actual;
    Bitmap marks;
    int scale = 1;
    size_t differing = 0;
};

Verdict check_screenshot(ScreenDiff& diff) {
    if (!diff.golden_error.empty()) {
        return {false, diff.golden_error};
    }
    const Bitmap& golden = diff.golden;
    gui::Frame frame = gui::last_frame();
    diff.actual = frame.pixels;
    diff.marks = Bitmap{};
    diff.differing = 0;
    int first_x = -1;
    int first_y = -1;
    for (int y = 0; y < Bitmap::height; ++y) {
        for (int x = 0; x < Bitmap::width; ++x) {
            if (golden.get(x, y) != frame.pixels.get(x, y)) {
                diff.marks.set(x, y, true);
                if (diff.differing++ == 0) {
                    first_x = x;
                    first_y = y;
                }
            }
        }
    }
    if (diff.differing == 0) {
        return {true, ""};
    }
    return {false, std::to_string(diff.differing) + " differing pixels, the first at " +
                       std::to_string(first_x) + " " + std::to_string(first_y)};
}

Verdict check_file(const Expectation& e) {
    std::string want = e.text;
    if (e.from_file) {
        if (std::string error = read_input_file(e.text, want); !error.empty()) {
            return {false, error};
        }
    }
    std::string have;
    std::error_code error;
    std::filesystem::path where = card_path(e.path);
    if (!std::filesystem::is_regular_file(where, error)) {
        return {false, "no such file"};
    }
    if (std::string message = read_input_file(where.string(), have); !message.empty()) {
        return {false, message};
    }
    if (have == want) {
        return {true, ""};
    }
    size_t at = 0;
    while (at < have.size() && at < want.size() && have[at] == want[at]) {
        ++at;
    }
    std::string from = have.substr(at, SHOWN_BYTES);
    return {false, std::to_string(have.size()) + " bytes, the first difference at offset " +
                       std::to_string(at) + ": " + (from.empty() ? "the end" : shown(from))};
}

Verdict check(const Expectation& e, ScreenDiff& diff) {
    switch (e.kind) {
    case Kind::screen: {
        std::vector<std::string> strings = drawn_strings(gui::last_frame().calls);
        for (const std::string& s : strings) {
            if (s.find(e.text) != std::string::npos) {
                return {true, ""};
            }
        }
        std::string got;
        for (const std::string& s : strings) {
            got += (got.empty() ? "" : ", ") + shown(s);
        }
        return {false, got.empty() ? "no text on the screen" : got};
    }
    case Kind::pixel: {
        bool on = gui::last_frame().pixels.get(e.x, e.y);
        return {on == e.on, on ? "on" : "off"};
    }
    case Kind::screenshot:
        return check_screenshot(diff);
    case Kind::uart: {
        std::string sent = uart::transmitted();
        std::lock_guard lock(marks().mutex);
        size_t from = std::min(marks().uart, sent.size());
        size_t at = sent.find(e.text, from);
        if (at != std::string::npos) {
            marks().uart = at + e.text.size();
            return {true, ""};
        }
        return {false, shown_tail(sent.substr(from))};
    }
    case Kind::log: {
        std::vector<std::string> lines = log_history();
        std::lock_guard lock(marks().mutex);
        size_t from = std::min(marks().log, lines.size());
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(e.text) != std::string::npos) {
                marks().log = i + 1;
                return {true, ""};
            }
        }
        std::string got;
        for (size_t i = std::max(from, lines.size() - std::min(lines.size(), SHOWN_LOG_LINES));
             i < lines.size(); ++i) {
            got += (got.empty() ? "" : ", ") + shown(lines[i]);
        }
        return {false, got.empty() ? "no log line" : got};
    }
    case Kind::file:
        return check_file(e);
    case Kind::exit: {
        int32_t result = 0;
        if (!control::wait_app(0, &result)) {
            return {false, "the app still running"};
        }
        return {result == e.result, "exit " + std::to_string(result)};
    }
    case Kind::audit: {
        if (!control::wait_app(0)) {
            return {false, "the app still running"};
        }
        std::vector<std::string> leaks = control::audit_now();
        std::string got;
        for (const std::string& leak : leaks) {
            got += (got.empty() ? "leaks: " : "; ") + leak;
        }
        return {leaks.empty(), got};
    }
    }
    return {false, ""};
}

// FILE.png -> FILE.<suffix>.png, beside it.
std::string beside(const std::string& path, const std::string& suffix) {
    std::string stem = path;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0) {
        stem.resize(stem.size() - 4);
    }
    return stem + "." + suffix + ".png";
}

std::string check_expect(const std::vector<std::string>& args) {
    Expectation e;
    return parse(args, e);
}

std::string run_expect(const std::vector<std::string>& args, std::string&) {
    Expectation e;
    if (std::string error = parse(args, e); !error.empty()) {
        return error;
    }
    gui::settle(20, 1000);
    ScreenDiff diff;
    if (e.kind == Kind::screenshot) {
        diff.golden_error = read_png(e.path, diff.golden, diff.scale);
    }
    Verdict verdict;
    wait_until(
        [&] {
            verdict = check(e, diff);
            return verdict.holds;
        },
        e.within_ms);
    if (verdict.holds) {
        return "";
    }
    std::string message = "expected " + describe(e) + ", got " + verdict.got;
    if (e.kind == Kind::screenshot && diff.differing > 0) {
        std::string actual = beside(e.path, "actual");
        std::string marked = beside(e.path, "diff");
        std::string error = write_side_png(actual, diff.actual, Bitmap{}, diff.scale);
        if (error.empty()) {
            error = write_side_png(marked, diff.actual, diff.marks, diff.scale);
        }
        message += error.empty() ? " (see " + actual + " and " + marked + ")" : "; " + error;
    }
    return message;
}

std::string start(const RunContext&) {
    std::lock_guard lock(marks().mutex);
    marks().uart = 0;
    marks().log = 0;
    return "";
}

const ScriptCommand COMMANDS[] = {
    {"expect",
     "expect screen \"TEXT\" | pixel X Y on|off | screenshot FILE.png | uart \"BYTES\" | log "
     "\"TEXT\" | file PATH \"BYTES\"|FILE | exit N | audit clean, each [within MS]",
     check_expect, run_expect},
};

} // namespace

extern const Module expect_module = {
    "expect", {}, COMMANDS, start, nullptr, nullptr, nullptr,
};

} // namespace sim
