// The script's expectations: `expect screen|pixel|screenshot|uart|log|file|exit|audit ...`,
// each checked whole before boot like every other line, each taking `within MS` to wait until
// it holds. A failed one returns "expected ..., got ..." with what was there; the runner makes
// that the run's end (exit status 7).
//
// Screen, UART and log expectations take a text ("TEXT", found as it is) or a pattern (/REGEX/,
// unquoted, PCRE2), and `no` in front to say it must not show: a negative one watches the same
// window a positive one would search (UART and log: from the last match's mark until MS from
// now; the screen: the frame shown and every frame drawn in those MS). `at X,Y,W,H` narrows a
// screen expectation to the strings anchored in that region.
//
// A screenshot's golden that does not exist yet fails with the frame left as NAME.actual.png;
// --update-goldens writes missing and differing goldens instead. `expect file` paths are
// judged against the card before boot, and a path that leaves it is refused.
//
// Like `frame`, an expectation first lets the device settle, so one right after a key sees
// what the key caused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/render/png.h"
#include "sim/host/input_file.h"
#include "sim/runner/parse.h"
#include "sim/runner/pattern.h"
#include "sim/runner/recorder.h"
#include "sim/runner/scenario.h"
#include "sim/runner/script.h"
#include "sim/runner/session.h"
#include "sim/storage/control.h"

namespace sim {
namespace {

// Parses an expectation into one Expectation, tries it until it holds or its time is up, and words
// the failure from the last try. parse() serves both the check before boot and the run, so a line
// is judged by the same rules twice. check() picks the test for the kind and returns a Verdict,
// either holding or with what was found instead. UART and log tests share marks that move past
// each match, so successive expectations follow the output in order. Screenshot tests also fill a
// ScreenDiff, from which the pictures of a mismatch are written.
constexpr uint32_t LONGEST_WAIT_MS = 3600000;
// How much of what was there a failure quotes.
constexpr size_t SHOWN_BYTES = 60;
// The latest lines are the ones quoted, joined by commas.
constexpr size_t SHOWN_LOG_LINES = 3;

const char* const USAGE =
    "usage: expect [no] screen \"TEXT\"|/REGEX/ [at X,Y,W,H] | pixel X Y on|off | screenshot "
    "FILE.png | [no] uart \"BYTES\"|/REGEX/ | [no] log \"TEXT\"|/REGEX/ | file PATH "
    "\"BYTES\"|FILE | exit N | audit clean [within MS]";

enum class Kind { screen, pixel, screenshot, uart, log, file, exit, audit };

// A screen expectation's region: the strings whose anchor point lies inside it.
struct Region {
    bool given = false;
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

struct Expectation {
    Kind kind = Kind::screen;
    bool negated = false;   // screen, uart, log: `expect no ...`
    bool patterned = false; // screen, uart, log: text is a pattern, compiled in pattern
    Pattern pattern;
    Region region;
    std::string text;       // screen, uart, log: what must appear; file: the bytes or the file
    bool from_file = false; // file: text names a file holding the bytes
    std::string path;       // screenshot: the golden file; file: the path on the card
    int x = 0;
    int y = 0;
    bool on = false;
    int32_t result = 0; // exit
    // 0 when the line has no "within", so no waiting is asked for.
    uint32_t within_ms = 0;
};

// What the uart and log expectations look at, heard on the device's bus since boot (every byte
// UART 0 sent, the log lines without their times), and where the "since the last expect
// uart/log" marks stand in it; a boot starts both afresh. Also --update-goldens: asked for (for
// the next boot) and in force (for the run start took it for).
struct Marks {
    std::mutex mutex;
    std::string sent;
    std::vector<std::string> lines;
    size_t uart = 0; // bytes of sent already matched
    size_t log = 0;  // lines already matched
    bool configured_update = false;
    std::atomic<bool> updating{false};
};

Marks& marks() {
    return device_part<Marks>();
}

// The bytes kept: once there are twice as many, the oldest half goes (trimmed in halves, not
// byte by byte, so that a long run does not move its history on every byte).
constexpr size_t SENT_KEPT = 1u << 20;

void on_sent(const uint8_t* data, size_t size, uint64_t, uint32_t, bool) {
    Marks& m = marks();
    std::lock_guard lock(m.mutex);
    m.sent.append(reinterpret_cast<const char*>(data), size);
    if (m.sent.size() > 2 * SENT_KEPT) {
        size_t gone = m.sent.size() - SENT_KEPT;
        m.sent.erase(0, gone);
        m.uart = m.uart > gone ? m.uart - gone : 0;
    }
}

// "<ms> [I][tag] text": the expectations match what follows the time.
void on_log(const std::string& line) {
    size_t space = line.find(' ');
    Marks& m = marks();
    std::lock_guard lock(m.mutex);
    m.lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
}

std::string sent_so_far() {
    std::lock_guard lock(marks().mutex);
    return marks().sent;
}

std::vector<std::string> lines_so_far() {
    std::lock_guard lock(marks().mutex);
    return marks().lines;
}

// "X,Y,W,H" on the screen's pixels.
std::string parse_region(const std::string& text, Region& region) {
    uint64_t v[4] = {};
    const uint64_t min[4] = {0, 0, 1, 1};
    const uint64_t max[4] = {Bitmap::width - 1, Bitmap::height - 1, Bitmap::width, Bitmap::height};
    const char* names[4] = {"x", "y", "a width", "a height"};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', at);
        if ((i < 3) != (comma != std::string::npos)) {
            return "a region is X,Y,W,H, not '" + text + "'";
        }
        std::string part = text.substr(at, i < 3 ? comma - at : std::string::npos);
        if (std::string error = parse_integer(part, min[i], max[i], names[i], v[i]);
            !error.empty()) {
            return "at: " + error;
        }
        at = comma + 1;
    }
    region = {true, static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
              static_cast<int>(v[3])};
    return "";
}

// The text or /pattern/ of a screen, UART or log expectation; index is the word's place among
// the command's arguments, for whether it was quoted.
std::string parse_needle(const std::string& word, size_t index, Expectation& e) {
    e.text = word;
    // Words split at blanks: "/error [0-9]+/" arrives as two words, and "#" starts a comment,
    // so neither can stand in a pattern as it is.
    if (!argument_quoted(index) && word.size() > 1 && word[0] == '/' && !is_pattern_word(word)) {
        return "a pattern is one word: write a blank in it as \\s or \\x20, and # as \\x23";
    }
    e.patterned = !argument_quoted(index) && is_pattern_word(word);
    if (!e.patterned) {
        return "";
    }
    e.text = word.substr(1, word.size() - 2);
    if (std::string error = e.pattern.compile(e.text); !error.empty()) {
        return "the pattern " + word + ": " + error;
    }
    return "";
}

// The card's path for a file the app names (/ext/P, /data/P for the app's own folder) or one
// inside the storage folder, relative to the card's root; "" with error set when the path
// leaves the card. The app's folder is one name, so where the path leads is known before boot.
std::string card_relative(const std::string& path, std::string& error) {
    std::string base;
    std::string rest = path;
    if (path.rfind("/ext/", 0) == 0) {
        rest = path.substr(5);
    } else if (path.rfind("/data/", 0) == 0) {
        base = "apps_data/" + app_name() + "/";
        rest = path.substr(6);
    } else if (!path.empty() && path[0] == '/') {
        error = "expect file: '" + path +
                "' is not on the card (a file there is /ext/P, /data/P or a path inside the "
                "storage folder)";
        return "";
    }
    // Judged with a stand-in for the app's name, which may not be known before boot.
    std::string judged = (base.empty() ? "" : std::string("apps_data/app/")) + rest;
    std::filesystem::path normal = std::filesystem::path(judged).lexically_normal();
    if (normal.empty() || *normal.begin() == ".." || normal == ".") {
        error = "expect file: '" + path + "' leaves the card";
        return "";
    }
    return base + rest;
}

// An error that quotes a scenario's path ('golden.png') quotes it as from where the command ran.
std::string named_as_shown(std::string error, const std::string& path) {
    std::string quoted = "'" + path + "'";
    if (size_t at = error.find(quoted); at != std::string::npos) {
        error.replace(at, quoted.size(), "'" + shown_path(path) + "'");
    }
    return error;
}

std::string parse(const std::vector<std::string>& given, Expectation& e) {
    std::vector<std::string> args = given;
    // Where args[0] stands among the arguments given (for argument_quoted).
    size_t first = 0;
    if (!args.empty() && args[0] == "no") {
        e.negated = true;
        args.erase(args.begin());
        first = 1;
    }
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
    if (e.negated && what != "screen" && what != "uart" && what != "log") {
        return "expect no takes screen, uart or log; " + std::string(USAGE);
    }
    bool needle_first = what == "screen" || what == "uart" || what == "log";
    if (needle_first && args.size() > 2) {
        // A pattern split at a blank says so, rather than the usage.
        Expectation probe;
        if (std::string error = parse_needle(args[1], first + 1, probe); !error.empty()) {
            return error;
        }
    }
    if (what == "screen" && (count(2) || (count(4) && args[2] == "at"))) {
        e.kind = Kind::screen;
        if (count(4)) {
            if (std::string error = parse_region(args[3], e.region); !error.empty()) {
                return error;
            }
        }
        return parse_needle(args[1], first + 1, e);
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
        // A golden not made yet is the run's to report (or to write, with --update-goldens).
        struct stat st;
        if (::lstat(e.path.c_str(), &st) != 0 && errno == ENOENT) {
            return named_as_shown(check_png_path(e.path), e.path);
        }
        Bitmap golden;
        int scale = 0;
        return named_as_shown(read_png(e.path, golden, scale), e.path);
    }
    if ((what == "uart" || what == "log") && count(2)) {
        e.kind = what == "uart" ? Kind::uart : Kind::log;
        return parse_needle(args[1], first + 1, e);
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
        std::string error;
        card_relative(e.path, error);
        if (!error.empty()) {
            return error;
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

// Keeps the end, where the newest bytes are: of 100 bytes the last 60 are shown after "...". The
// limit applies before quoting, so escapes can make the text longer.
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
    std::string no = e.negated ? "no " : "";
    std::string needle = e.patterned ? "/" + e.text + "/" : shown(e.text);
    switch (e.kind) {
    case Kind::screen:
        return no + "screen " + needle +
               (e.region.given
                    ? " at " + std::to_string(e.region.x) + "," + std::to_string(e.region.y) + "," +
                          std::to_string(e.region.w) + "," + std::to_string(e.region.h)
                    : "");
    case Kind::pixel:
        return "pixel " + std::to_string(e.x) + " " + std::to_string(e.y) + (e.on ? " on" : " off");
    case Kind::screenshot:
        return "the screen of " + shown_path(e.path);
    case Kind::uart:
        return no + "uart " + needle;
    case Kind::log:
        return no + "log " + needle;
    case Kind::file:
        return "file " + e.path + " " + (e.from_file ? "as " + shown_path(e.text) : shown(e.text));
    case Kind::exit:
        return "exit " + std::to_string(e.result);
    case Kind::audit:
        return "audit clean";
    }
    return "";
}

struct Drawn {
    std::string text;
    int x = 0; // the anchor point the call gave (draw_str, draw_str_aligned X Y ...)
    int y = 0;
};

// The strings the frame draws, in the order it draws them, with their anchor points.
std::vector<Drawn> drawn_strings(const std::vector<std::string>& calls) {
    std::vector<Drawn> strings;
    std::vector<std::string> words;
    for (const std::string& call : calls) {
        if (call.rfind("draw_str", 0) != 0 || !tokenize(call, words).empty() || words.size() < 4) {
            continue;
        }
        strings.push_back({words.back(), std::atoi(words[1].c_str()), std::atoi(words[2].c_str())});
    }
    return strings;
}

bool in_region(const Region& region, const Drawn& drawn) {
    return !region.given || (drawn.x >= region.x && drawn.x < region.x + region.w &&
                             drawn.y >= region.y && drawn.y < region.y + region.h);
}

enum class Found { yes, no, limit };

// Where the expectation's text or pattern first shows in subject from offset from.
Found find(const Expectation& e, const std::string& subject, size_t from, size_t& start,
           size_t& end) {
    if (e.patterned) {
        switch (e.pattern.search(subject, from, start, end)) {
        case Pattern::Result::found:
            return Found::yes;
        case Pattern::Result::absent:
            return Found::no;
        case Pattern::Result::limit:
            return Found::limit;
        }
    }
    size_t at = subject.find(e.text, from);
    if (at == std::string::npos) {
        return Found::no;
    }
    start = at;
    end = at + e.text.size();
    return Found::yes;
}

struct Verdict {
    bool holds = false;
    std::string got;
    bool final = false; // no later look can change it (a pattern past its match limit)
};

Verdict past_limit(const Expectation& e) {
    return {false, "no answer: the pattern /" + e.text + "/ ran past its match limit", true};
}

// The first string of a frame the expectation finds (in its region); nullptr when none.
const Drawn* find_drawn(const Expectation& e, const std::vector<Drawn>& strings, bool& limit) {
    for (const Drawn& drawn : strings) {
        size_t start = 0;
        size_t end = 0;
        if (!in_region(e.region, drawn)) {
            continue;
        }
        Found found = find(e, drawn.text, 0, start, end);
        if (found == Found::limit) {
            limit = true;
            return nullptr;
        }
        if (found == Found::yes) {
            return &drawn;
        }
    }
    return nullptr;
}

struct ScreenDiff {
    Bitmap golden;        // read once, before the first try
    bool missing = false; // no golden file yet
    std::string golden_error;
    Bitmap actual;
    Bitmap marks;
    int scale = 1;
    size_t differing = 0;
};

Verdict check_screenshot(ScreenDiff& diff) {
    if (diff.missing) {
        diff.actual = gui::last_frame().pixels;
        return {false, "no such golden", true};
    }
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
    std::string refused;
    // Through the card: what the app wrote and the folder has not been given yet counts.
    storage::write_pending();
    std::filesystem::path root = storage::root();
    std::filesystem::path where = root / card_relative(e.path, refused);
    if (!std::filesystem::is_regular_file(where, error)) {
        return {false, "no such file"};
    }
    // A link on the card may lead off it: what lies there is not the card's to show.
    std::filesystem::path real = std::filesystem::canonical(where, error);
    std::filesystem::path real_root = std::filesystem::canonical(root, error);
    auto inside = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (error || inside.first != real_root.end()) {
        return {false, "a link that leads off the card", true};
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
        std::vector<Drawn> strings = drawn_strings(gui::last_frame().calls);
        bool limit = false;
        if (find_drawn(e, strings, limit) != nullptr) {
            return {true, ""};
        }
        if (limit) {
            return past_limit(e);
        }
        std::string got;
        for (const Drawn& d : strings) {
            got += (got.empty() ? "" : ", ") + shown(d.text) +
                   (e.region.given ? " at " + std::to_string(d.x) + "," + std::to_string(d.y) : "");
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
        std::string sent = sent_so_far();
        std::lock_guard lock(marks().mutex);
        size_t from = std::min(marks().uart, sent.size());
        size_t start = 0;
        size_t end = 0;
        Found found = find(e, sent, from, start, end);
        if (found == Found::yes) {
            marks().uart = end;
            return {true, ""};
        }
        if (found == Found::limit) {
            return past_limit(e);
        }
        return {false, shown_tail(sent.substr(from))};
    }
    case Kind::log: {
        std::vector<std::string> lines = lines_so_far();
        std::lock_guard lock(marks().mutex);
        size_t from = std::min(marks().log, lines.size());
        for (size_t i = from; i < lines.size(); ++i) {
            size_t start = 0;
            size_t end = 0;
            Found found = find(e, lines[i], 0, start, end);
            if (found == Found::yes) {
                marks().log = i + 1;
                return {true, ""};
            }
            if (found == Found::limit) {
                return past_limit(e);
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

// A negative expectation's look at what showed since its last look: holds while nothing did.
// The first look takes the frame on the screen; later ones the frames drawn after it.
struct Watch {
    bool started = false;
    uint32_t seen_frame = 0;
};

Verdict check_absent(const Expectation& e, Watch& watch) {
    switch (e.kind) {
    case Kind::screen: {
        std::vector<gui::Frame> frames;
        if (!watch.started) {
            frames.push_back(gui::last_frame());
            watch.started = true;
        } else {
            frames = gui::frames_after(watch.seen_frame);
        }
        for (const gui::Frame& frame : frames) {
            watch.seen_frame = std::max(watch.seen_frame, frame.number);
            bool limit = false;
            std::vector<Drawn> strings = drawn_strings(frame.calls);
            const Drawn* drawn = find_drawn(e, strings, limit);
            if (limit) {
                return past_limit(e);
            }
            if (drawn != nullptr) {
                return {false,
                        "frame " + std::to_string(frame.number) + " draws " + shown(drawn->text) +
                            " at " + std::to_string(drawn->x) + "," + std::to_string(drawn->y),
                        true};
            }
        }
        return {true, ""};
    }
    case Kind::uart: {
        std::string sent = sent_so_far();
        size_t from = 0;
        {
            std::lock_guard lock(marks().mutex);
            from = std::min(marks().uart, sent.size());
        }
        size_t start = 0;
        size_t end = 0;
        Found found = find(e, sent, from, start, end);
        if (found == Found::limit) {
            return past_limit(e);
        }
        if (found == Found::yes) {
            return {false,
                    shown(sent.substr(start, std::min(end - start, SHOWN_BYTES))) + " at byte " +
                        std::to_string(start),
                    true};
        }
        return {true, ""};
    }
    case Kind::log: {
        std::vector<std::string> lines = lines_so_far();
        size_t from = 0;
        {
            std::lock_guard lock(marks().mutex);
            from = std::min(marks().log, lines.size());
        }
        for (size_t i = from; i < lines.size(); ++i) {
            size_t start = 0;
            size_t end = 0;
            Found found = find(e, lines[i], 0, start, end);
            if (found == Found::limit) {
                return past_limit(e);
            }
            if (found == Found::yes) {
                return {false, shown(lines[i]), true};
            }
        }
        return {true, ""};
    }
    default:
        return {true, ""};
    }
}

// FILE.png -> FILE.<suffix>.png, beside it.
std::string beside(const std::string& path, const std::string& suffix) {
    std::string stem = path;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0) {
        stem.resize(stem.size() - 4);
    }
    return stem + "." + suffix + ".png";
}

// --update-goldens, for the next boot; start takes it for its run.
bool& configured_update() {
    return marks().configured_update;
}

std::string apply_update(const char*) {
    configured_update() = true;
    return "";
}

// What an earlier mismatch left beside a golden, once it matches: regular files of exactly
// those names only (unlink never follows a link, and a link or anything else stays).
void remove_leftovers(const std::string& golden) {
    for (const char* suffix : {"actual", "diff"}) {
        std::string path = beside(golden, suffix);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

// The screenshot expectation's end: a match clears what a mismatch left; with --update-goldens
// a missing or differing golden is written from the frame (and said on standard error);
// otherwise the frame is left beside the golden. Returns "" or what the failure adds.
std::string finish_screenshot(const Expectation& e, const ScreenDiff& diff, bool holds,
                              bool& passed) {
    passed = holds;
    if (holds) {
        remove_leftovers(e.path);
        return "";
    }
    if (!diff.missing && diff.differing == 0) {
        return ""; // the golden could not be read: nothing to compare or leave
    }
    if (marks().updating) {
        int scale = diff.missing ? run_settings().scale : diff.scale;
        if (std::string error = write_side_png(e.path, diff.actual, Bitmap{}, scale);
            !error.empty()) {
            return "; " + error;
        }
        remove_leftovers(e.path);
        std::string why =
            diff.missing ? "it was missing" : std::to_string(diff.differing) + " pixels differed";
        std::string line = "flipsim: wrote the golden " + shown_path(e.path) + " (" + why + ")\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        passed = true;
        return "";
    }
    std::string actual = beside(e.path, "actual");
    if (diff.missing) {
        int scale = run_settings().scale;
        if (std::string error = write_side_png(actual, diff.actual, Bitmap{}, scale);
            !error.empty()) {
            return "; " + error;
        }
        return " (the screen is in " + shown_path(actual) +
               "; --update-goldens makes it the golden)";
    }
    std::string marked = beside(e.path, "diff");
    std::string error = write_side_png(actual, diff.actual, Bitmap{}, diff.scale);
    if (error.empty()) {
        error = write_side_png(marked, diff.actual, diff.marks, diff.scale);
    }
    return error.empty() ? " (see " + shown_path(actual) + " and " + shown_path(marked) + ")"
                         : "; " + error;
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
        struct stat st;
        diff.missing = ::lstat(e.path.c_str(), &st) != 0 && errno == ENOENT;
        if (!diff.missing) {
            diff.golden_error = named_as_shown(read_png(e.path, diff.golden, diff.scale), e.path);
        }
    }
    Verdict verdict;
    if (e.negated) {
        Watch watch;
        wait_until(
            [&] {
                verdict = check_absent(e, watch);
                return !verdict.holds;
            },
            e.within_ms);
        // What the window's last moments showed, after wait_until's last look.
        if (verdict.holds) {
            verdict = check_absent(e, watch);
        }
    } else {
        wait_until(
            [&] {
                verdict = check(e, diff);
                return verdict.holds || verdict.final;
            },
            e.within_ms);
    }
    std::string added;
    if (e.kind == Kind::screenshot) {
        bool passed = false;
        added = finish_screenshot(e, diff, verdict.holds, passed);
        verdict.holds = passed;
    }
    if (verdict.holds) {
        return "";
    }
    std::string window =
        e.negated && e.within_ms > 0 ? " within " + std::to_string(e.within_ms) : "";
    return "expected " + describe(e) + window + ", got " + verdict.got + added;
}

std::string start(const RunContext&) {
    marks().updating = configured_update();
    configured_update() = false;
    {
        std::lock_guard lock(marks().mutex);
        marks().sent.clear();
        marks().lines.clear();
        marks().uart = 0;
        marks().log = 0;
    }
    // Before the peripherals start (the module table puts this first), so nothing they send
    // or log is missed.
    observers().uart_sent.subscribe(on_sent);
    observers().log_line.subscribe(on_log);
    return "";
}

const ScriptCommand COMMANDS[] = {
    {"expect",
     "expect [no] screen \"TEXT\"|/REGEX/ [at X,Y,W,H] | pixel X Y on|off | screenshot FILE.png "
     "| [no] uart \"BYTES\"|/REGEX/ | [no] log \"TEXT\"|/REGEX/ | file PATH \"BYTES\"|FILE | "
     "exit N | audit clean, each [within MS]",
     check_expect, run_expect},
};

const Option OPTIONS[] = {
    {"--update-goldens", nullptr,
     "write each expect screenshot golden that is missing or differs, instead of failing",
     apply_update},
};

} // namespace

extern const Module expect_module = {
    "expect", OPTIONS, COMMANDS, start, nullptr, nullptr, nullptr,
};

} // namespace sim
