// The generated pages' prose (see reference_notes.h). A script command or expectation form added
// to a module's table needs its entry in commands() before `make docs` writes the pages again.
#include "sim/runner/reference_notes.h"

#include <algorithm>

namespace sim::reference {

namespace {

// Script commands, looked up by find() under the whole key. A command with one form is keyed by
// its bare name (`key`, `uart-file`), one with several by its name and the form's first word
// (`expect pixel`), which is the key form_key() builds. undescribed() reports a command or form
// that lacks an entry here, but not an entry that no command uses, so a renamed command leaves its
// old text to be removed by hand. Adjacent literals are joined with nothing between them, so each
// piece carries its own blank.
const Note COMMANDS[] = {
    {"key", "One whole press: Press, Short, Release (or, with `long`, Press, Long, Repeat, "
            "Repeat, Release)."},
    {"wait", "Lets the device run this many milliseconds of simulated time (fractions allowed: "
             "`wait 0.0868`)."},
    {"frame", "Prints the last frame's canvas calls as a `frame` block (see Output formats)."},
    {"screen", "Prints the last frame's pixels as a `screen` block (see Output formats)."},
    {"screenshot", "Writes the last frame as PNG, at `--scale` pixels per screen pixel."},
    {"pwm", "The pin carries PWM of this duty cycle (period 10 ms unless given); a change takes "
            "effect at the next period."},
    {"tilt", "Both pins carry the accelerometer's signals for this tilt, each from -90 to 90 "
             "degrees (duty = 50 + 12.5 sin(tilt); X on C1, Y on C0)."},
    {"vcd", "Replays a value-change dump onto the pins, signals mapped by name (the same limits "
            "as `--vcd`)."},
    {"idle", "The pin's signal stops and the pin stays low."},
    {"uart", "Sends the bytes to UART 0 at the line rate, once an app holds UART 0 (bounded by "
             "`--timeout`)."},
    {"uart-file", "The same as `uart` with a file's bytes."},
    {"expect screen",
     "A string the last frame draws (as `frame` shows strings) contains the text, or matches "
     "the `/REGEX/` (PCRE2, one script word: write a blank as `\\s`); with `at X,Y,W,H`, only "
     "strings whose anchor point lies in that region count. `expect no screen ...` fails if "
     "the text shows in the last frame or in any frame drawn within the window."},
    {"expect pixel", "The last frame's pixel at X, Y is set (`on`) or clear (`off`)."},
    {"expect screenshot",
     "The last frame equals a golden screenshot pixel for pixel at 128 x 64, whatever whole "
     "scale the file was written at; on a mismatch `FILE.actual.png` and `FILE.diff.png` (the "
     "differing pixels in red) are written beside it, and a missing golden fails leaving "
     "`FILE.actual.png`; `--update-goldens` writes it instead. A pass removes the old "
     "`.actual.png` and `.diff.png`."},
    {"expect uart", "UART 0's transmitted bytes (echo and console alike) after what the last "
                    "`expect uart` matched contain the bytes, or match the `/REGEX/`; `expect "
                    "no uart ...` fails if they show there within the window."},
    {"expect log", "A log line after the one the last `expect log` matched contains the text, "
                   "or matches the `/REGEX/`; `expect no log ...` fails if one shows within "
                   "the window."},
    {"expect file",
     "A file on the card (`/ext/P`, `/data/P` for the app's own folder, or a path inside the "
     "storage folder) holds exactly these bytes, or exactly the bytes of the (unquoted) file. "
     "A path that leaves the card is a script error before boot."},
    {"expect exit", "The app has returned, with this result."},
    {"expect audit", "The app has returned and left nothing behind (`audit clean`)."},
};

// Keyed by the option as typed, dashes included. undescribed() does not look at this table, so an
// option without an entry shows up only as nullptr from find(). Some texts begin in mid-thought
// (`--coverage`: "With how often each ran") and make sense only after another description of the
// option. The exit statuses quoted here (4 for a deadline, 6 for a recording that cannot be
// written) are plain prose, so a change to the values behind exit_statuses() has to be carried
// over by hand.
const Note OPTIONS[] = {
    {"--script", "Interactive runs play it on the screen, keys still working; a line that "
                 "fails there is shown on the status line and written to the log (`--log`) "
                 "under the tag `script`. An app that returns before drawing ends the run at "
                 "once by its result and audit."},
    {"--log", "Headless runs print the log on standard error unless this is given."},
    {"--timeout",
     "A deadline on the simulated clock: the run ends by then whatever its script is doing (a "
     "`wait`, feeding the UART) or the app, even a callback of the app that never returns "
     "(named on standard error, ended by a watchdog on the wall clock); exit status 4."},
    {"--fap", "The same as naming FILE first. An app named next to it must be the package's "
              "id (its file's name without `.fap`)."},
    {"--stats", "Written at exit; see Output formats."},
    {"--cpu-clock", "Every firmware call costs 50 cycles; with `--stats`, each entry's cycles "
                    "are written too. Refused without a package."},
    {"--gdb", "Without `--timeout` the run then has no time limit. The runner prints the "
              "command that attaches."},
    {"--gdb-wait", "Headless with no debugger, it waits `--timeout` ms of wall time, else 60 s, "
                   "then ends with status 4: `gdb: no debugger attached within N ms "
                   "(--gdb-wait)`."},
    {"--coverage", "With how often each ran, from the DWARF line table of the package's "
                   "`.debug` file beside it; written at exit, halts and timeouts included."},
    {"--record", "Each key, tilt and byte that reaches UART 0 while an app holds it, with a "
                 "`wait` of the time between them; replayed headless with the same options it "
                 "gives the same frames. A recording that cannot be written ends the run with "
                 "status 6."},
    {"--linger", "To see what the console writes on UART 0 after the app; at most until the "
                 "`--timeout` deadline."},
    {"--realtime", "Keys and bytes from outside then enter the device at the simulated time "
                   "they arrive; such runs depend on their timing as any live session does."},
    {"--fast", "Headless runs repeat exactly: the same command and inputs give byte-identical "
               "outputs whatever the machine's load."},
    {"--trace", "Signals `C0`, `C1`, `UART0_RX`, `UART0_TX` at 1 ns resolution, for "
                "PulseView, sigrok-cli or GTKWave; `--vcd` replays the pins from a plain one. "
                "A name ending in `.vcd.gz` is written gzip-compressed (`zcat FILE.vcd.gz | "
                "sigrok-cli -i - -I vcd ...`; `vcd2fst` for GTKWave's FST)."},
    {"--pwm", "A pin it does not name stays idle, and the runner says so. Interactive runs "
              "default to both pins at 50 %, a level board."},
    {"--vcd", "A regular file of at most 16 MiB and 10,000 signals, changes within 24 hours of "
              "time 0; anything else is refused at load naming the file and line."},
    {"--irq-latency-us", "The handler reads the counter and the pins then; edges within one "
                         "latency make one pending interrupt per pin."},
    {"--seed", "The same seed gives the same delays."},
    {"--uart-link",
     "Removed again on every way out, signals included. An existing PATH is replaced only when "
     "it is a stale link of this kind; a file, a folder, a link elsewhere or a live runner's "
     "link is refused and left alone. Makes the run real time unless `--fast` is given."},
    {"--uart-pacing", "Ten bit times a byte; off, the line takes no time at all."},
    {"--storage",
     "`flipsim run` and `flipsim test` use a new empty card instead unless it "
     "is given. `/ext/P` is `DIR/P` and an app's `/data/P` is `DIR/apps_data/<app>/P`. Paths "
     "cannot leave the folder (no `..`, no symbolic links, no file with a second "
     "hard link); each refusal is logged under the tag `storage`."},
    {"--storage-fail", "`open`: every open fails; `write-after=N`: writes fail once N bytes are "
                       "written (a full card)."},
    {"--render", "`mono` needs no 24-bit colour and suits logs."},
};

// Headings in the same key and text shape as the other notes, so find() serves them too: `gpio`
// gives "Pins C0, C1". undescribed() does not check these either, so a module name without an
// entry gives nullptr.
const Note MODULE_TITLES[] = {
    {"core", "Running"},     {"expect", "Expectations"}, {"trace", "Traces"},
    {"gpio", "Pins C0, C1"}, {"uart", "UART 0"},         {"storage", "SD card"},
    {"notification", "LED"}, {"render", "Screen"},       {"report", "Report"},
};

// The output formats, each with a title, its prose and a sample, or nullptr where there is no
// sample, so code that prints the third member must test it first. The samples are literal output
// in which blanks and line breaks count. In the `--uart-log` one, the six bytes 68 65 6c 6c 6f 0d
// are "hello" and a carriage return: the line end closes the burst before the limit of 16 bytes,
// and the unprintable 0d shows as the final dot. The 8N1 frame under `--trace` is ten bits, in
// step with the ten bit times of `--uart-pacing`.
const Section FORMATS[] = {
    {"frame and screen blocks",
     "Each block starts with its kind and the frame's number and ends with `end`. A `frame` "
     "block lists the frame's canvas calls in the order drawn, one a line: the function name "
     "without `canvas_`, its arguments as the app passed them (numbers in decimal, strings "
     "quoted with the script language's escapes), and for queries ` -> ` and the result. A "
     "`screen` block is 64 rows of 128 characters, `#` a set pixel and `.` a clear one.",
     "frame 7\n"
     "set_font 0\n"
     "draw_str_aligned 1 1 0 2 \"Vellano  C1:X C0:Y\"\n"
     "string_width \"ok\" -> 10\n"
     "end"},
    {"--uart-log",
     "One line per burst in each direction (a burst ends at a line end, after 16 bytes or "
     "after 10 ms of quiet): seconds since boot, `RX` or `TX`, the bytes in hex, then the "
     "text with bytes that are not printable shown as dots.",
     "[    0.002234] RX 68 65 6c 6c 6f 0d                               |hello.|\n"
     "[    0.002349] TX 68 65 6c 6c 6f 0d                               |hello.|"},
    {"--trace",
     "A value-change dump, timescale 1 ns, signals `C0`, `C1`, `UART0_RX`, `UART0_TX` in "
     "module `flipper`: the pins' levels at their edges and each UART byte as an 8N1 frame at "
     "the rate set when it went out (the console's 230400 baud until an app sets one), the "
     "lines idle high and idle at least one bit time after boot. A name ending in `.vcd.gz` "
     "gives the same bytes gzip-compressed.",
     nullptr},
    {"--stats",
     "JSON: for each guest function the firmware called (the entry function, callbacks, thread "
     "bodies) how often and the guest instructions of one call (min, mean, max; firmware time "
     "excluded), with `cycles` too under `--cpu-clock`; for each thread its stack budget and "
     "peak.",
     nullptr},
    {"--coverage",
     "An lcov tracefile (`SF:`, `DA:LINE,COUNT`, `end_of_record`) of the "
     "package's own source lines (not the firmware headers', the C library's or the "
     "compiler's). `flipsim test --coverage FILE.info` with `--fap` or `--both` writes one "
     "for all the package runs, each line's counts summed over them.",
     nullptr},
    {"--record",
     "A scenario: a comment, `app NAME` (`app /absolute/path/NAME.fap` for a package), one "
     "`options` line with the session's options that change a replay and the `--timeout` it "
     "needs, then `key`, `tilt` and `uart` lines with a `wait` of the time between them "
     "(counted from the app's first frame; a headless run's on the simulated clock), the "
     "lines a `--script` played, a comment at each `P` screenshot, and a last comment on how "
     "the app ended. `flipsim run FILE` replays it as it stands, and so does `--script FILE` "
     "when the `app` and `options` lines agree with its command line.",
     nullptr},
    {"--transcript",
     "Lines in the script language's notation: `frame N LINE` (the script line that looked at "
     "it, 0 for the run's last frame), the frame's calls one quoted a line, `end`; then "
     "`uart \"BYTES\"` (what the app sent), `log \"LINE\"` lines, `leak \"WHAT\"` lines and "
     "`status N`. `flipsim compare` compares two of them.",
     nullptr},
    {"--junit",
     "JUnit XML in the Ant form Jenkins and GitLab read: one `testsuite` per app (`tests`, "
     "`failures`, `errors`, `time`, `timestamp` in UTC, `hostname`), one `testcase` per "
     "scenario and build with `classname` `APP.SCENARIO` and `name` the build (`host`, "
     "`package`, `host and package compared`). A run that went wrong is a `<failure>`, one "
     "that could not run (a script error, a timeout, an output it could not write, "
     "`interrupted`) an `<error>`; the last 40 lines of its log are its `system-err`, and a "
     "failed screenshot's `.actual.png` and `.diff.png` (and with `--report` the page) are "
     "`[[ATTACHMENT|/absolute/path]]` lines in its `system-out`.",
     nullptr},
    {"audit and messages",
     "At exit the runner prints `audit: clean`, or one `audit: leak: ...` line for each "
     "resource the app did not give back. Every error is one line on standard error starting "
     "`flipsim: `; a script's errors name `FILE:LINE` (`-e:LINE` for `-e` text), and an "
     "expectation that does not hold reads `FILE:LINE: expected ..., got ...`.",
     nullptr},
    {"flipsim test lines",
     "One line per run, `FILE  BUILD  passed|failed  TIME  [why]`, and with `--both` a line "
     "per comparison (`same`, or `differ` with its first difference; none for a scenario "
     "that failed the same way on both builds, and leaks compare without their sizes), "
     "sorted by file, then build; then `N passed, N failed in T s`. SIGINT, SIGTERM, SIGHUP "
     "and SIGQUIT stop the runs, remove their cards, write the reports with the unfinished "
     "runs as `interrupted` errors, and end `flipsim test` by that signal. Otherwise `test` "
     "and `compare` exit 0 when every run passed and the builds agreed, 7 when not, 1 when "
     "refused before any run (an unknown option, a missing file, a report that cannot be "
     "made) and 6 when a report could not be written after the runs.",
     nullptr},
    {"--report",
     "HTML with no script and nothing fetched: `DIR/index.html` holds a section per run "
     "(its result, the failing line, the frames the script looked at, a timeline of the pins, "
     "UART 0, keys, log and script lines, duty cycles, the card's files, the log) and a link "
     "to its raw trace `ID.vcd` beside it; `flipsim test` and `compare` add a summary table "
     "and `DIR/summary.html`, the table alone.",
     nullptr},
};

} // namespace

// The span takes its length from the array, so a new entry needs no count changed. The array has
// static storage: the span, and the pointers find() returns from it, stay valid for the whole run
// and are not the caller's to free.
std::span<const Note> commands() {
    return COMMANDS;
}

// A view of the static table, in table order, which find() searches by the option's full spelling.
std::span<const Note> options() {
    return OPTIONS;
}

// A view of the static table; pass it to find() with a module's short name to get the heading.
std::span<const Note> module_titles() {
    return MODULE_TITLES;
}

const char* script_syntax() {
    return "One command per line; `#` starts a comment outside quotes; in `-e` text `;` "
           "separates lines except inside quotes. Strings in double quotes take the C escapes "
           "`\\r \\n \\t \\\\ \\\"` and `\\xHH` (exactly two hex digits); a string ends on its "
           "own line.\n\n"
           "The whole script is checked before the device boots (commands, keys, numbers and "
           "ranges, strings, the files it names); any problem is one line `FILE:LINE: message`, "
           "exit status 2, nothing run.\n\n"
           "`frame`, `screen`, `screenshot` and `expect` first let the device settle (no draw "
           "and no input callback running or pending for 20 ms, at most 1 s), so one right "
           "after a `key` shows what the key caused. Every `expect` may end in `within MS`: it "
           "is then asked again until it holds or the time has passed; without it, it is asked "
           "once. One that does not hold ends the run with exit status 7.\n\n"
           "A headless script that ends while the app still runs ends it with a short Back "
           "after its last line; the run then ends with the app's result and audit. An "
           "interactive run leaves the app to you.";
}

// A view of the static sections in table order. Unlike the notes these are not searched with
// find(), which takes a span of Note.
std::span<const Section> formats() {
    return FORMATS;
}

// The three cell sizes all cover the same 128 x 64 pixels: a half block holds 1 x 2 of them (128 x
// 32 cells), a quadrant 2 x 2 (64 x 32) and a braille cell 2 x 4 (64 x 16). Keep that product when
// a drawing mode is added or changed.
const char* interactive_screen() {
    return "Without `--headless`, the device's screen is drawn in the terminal: 128 x 32 "
           "character cells of half blocks, dark on amber (in a smaller terminal 64 x 32 "
           "quadrant cells or 64 x 16 braille cells, following resizes). Below it a status "
           "line gives the app's state, what each peripheral the app uses is doing (the tilt "
           "and duty cycle on each pin, UART 0's rate, owner and path), the LED and backlight, "
           "and what runs the app (`host build`, or the package's file name); then the key "
           "hints and the last log lines.\n\n"
           "When the app returns, the device runs on: the status line shows the app's result "
           "and the audit, UART 0's pseudo-terminal stays open with the console writing the log "
           "there, Enter starts the app again and `q` quits, printing the audit and exiting "
           "with the last run's status.";
}

// The order given here is part of the format: `app`, then the `options` lines, then the script.
// The script lines themselves follow script_syntax(), so their rules are not repeated in this
// text.
const char* scenario_files() {
    return "A scenario file (`NAME.scenario`) is a script that says what it runs: its first "
           "line is `app NAME` (an app of this build) or `app PATH.fap` (a device package), "
           "then any number of `options ...` lines (runner options as on the command line), "
           "then script lines. It runs in its own folder: every path in it is relative to the "
           "file.";
}

// Walks the table from the front and returns the text of the first entry whose whole name equals
// the key, case included; `uart` therefore does not pick up `uart-file`, and a second entry with
// the same name would be unreachable. nullptr means there is no entry, which callers must tell
// apart from a text before printing it. The pointer belongs to the table behind the span.
const char* find(std::span<const Note> notes, const std::string& name) {
    for (const Note& note : notes) {
        if (name == note.name) {
            return note.text;
        }
    }
    return nullptr;
}

// Splits a command's usage text into one string per form, each beginning with the command's name.
// Given the name `expect` and the usage `expect A | B, each [within MS]`, the result is the forms
// `expect A` and `expect B`, with `[within MS]` as the suffix they share. undescribed() uses the
// result to decide which keys to look up.
Forms forms_of(const ScriptCommand& command) {
    Forms forms;
    std::string usage = command.usage;
    // Only a bar with a blank on both sides separates forms. Alternatives inside one argument have
    // to be written without the blanks, as in `on|off`, or the usage is cut in the middle of a
    // form. Without such a bar the usage is kept whole, a `, each ` in it included, and `several`
    // keeps its default.
    if (usage.find(" | ") == std::string::npos) {
        forms.forms.push_back(usage);
        return forms;
    }
    // Set even if the pieces later turn out alike: from here on the command is described form by
    // form, and its bare name is no longer looked up.
    forms.several = true;
    std::string name = command.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The name is
    // taken off here because the loop puts it in front of every form; left in place, the first
    // form would read `expect expect A`. A usage that does not start with the name is split as it
    // stands.
    std::string rest = usage.rfind(name + " ", 0) == 0 ? usage.substr(name.size() + 1) : usage;
    // The shared tail has to go before the split, otherwise it would stay attached to the last
    // form alone: `expect B, each [within MS]`. The last `, each ` is the one that counts, and
    // everything after it becomes the suffix.
    if (size_t each = rest.rfind(", each "); each != std::string::npos) {
        // 7 is the length of `, each ` with both of its blanks.
        forms.suffix = rest.substr(each + 7);
        rest = rest.substr(0, each);
    }
    // Each pass takes the piece between `from` and the next bar. For `A | B` the bar is at 1,
    // giving `A`, and `from` moves to 4; the second pass finds no bar, takes `B` and stops. The
    // end is tested after the push so that the last piece is kept too.
    for (size_t from = 0;;) {
        size_t bar = rest.find(" | ", from);
        // On the last pass `bar` is npos and `bar - from` is a huge count, which substr cuts to
        // the end of the string. `from` is at most the string's length, so substr does not throw,
        // even when the usage ends in a bar.
        forms.forms.push_back(name + " " + rest.substr(from, bar - from));
        if (bar == std::string::npos) {
            break;
        }
        // Steps over the three characters of ` | `.
        from = bar + 3;
    }
    return forms;
}

// Turns one form from forms_of() into its key in commands(): the command's name and the first word
// after it, arguments dropped. `expect [no] screen TEXT` loses `expect `, then `[no] `, then
// everything from the next blank, and gives `expect screen`. Forms that share a first word share
// one key, and so one entry.
std::string form_key(const ScriptCommand& command, const std::string& form) {
    // "expect [no] screen ..." is described under "expect screen", with its negative form.
    std::string name = command.name;
    // The + 1 skips the blank after the name. substr throws when its start lies past the end, so
    // the start is capped at the form's length; a form that is only the name leaves an empty rest
    // and the key `expect ` with a trailing blank, which matches no entry.
    std::string rest = form.substr(std::min(form.size(), name.size() + 1));
    if (rest.rfind("[no] ", 0) == 0) {
        // 5 is the length of `[no] `. Only this exact spelling at the very start is removed; any
        // other leading bracket would become part of the key.
        rest = rest.substr(5);
    }
    // With no blank left, find gives npos and substr keeps the whole rest, so a form without
    // arguments such as `expect exit` is its own key.
    return name + " " + rest.substr(0, rest.find(' '));
}

// Lists the keys that commands() lacks, in the order of the modules and of their commands; an
// empty result means each command and form has its text. The strings are the exact names to add to
// COMMANDS. The module pointers are followed without a test, so none may be null.
std::vector<std::string> undescribed(std::span<const Module* const> modules) {
    std::vector<std::string> missing;
    for (const Module* module : modules) {
        for (const ScriptCommand& command : module->commands) {
            Forms forms = forms_of(command);
            // A command with one form is looked up by name alone, since form_key() would add its
            // first argument: a usage `wait MS` would give `wait MS`, not the `wait` in the table.
            if (!forms.several) {
                if (find(commands(), command.name) == nullptr) {
                    missing.push_back(command.name);
                }
                continue;
            }
            for (const std::string& form : forms.forms) {
                // The same key is built for the lookup and for the report, so what is reported is
                // what was searched for. Two forms with the same missing key put it in the list
                // twice.
                if (find(commands(), form_key(command, form)) == nullptr) {
                    missing.push_back(form_key(command, form));
                }
            }
        }
    }
    return missing;
}

} // namespace sim::reference
