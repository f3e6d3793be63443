// A recording's header: the options a replay needs and none of the session's outputs, paths made
// absolute, and a script's header taken only when it fits the run it is given to.
#include "sim/runner/replay_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

// The expected header ends in "--timeout " with its trailing space: the option is left open for a
// value to be appended.
TEST(ReplayHeader, KeepsWhatChangesAReplayWithPathsMadeAbsolute) {
    // Relative paths are resolved against the working directory, which differs between machines,
    // so the expected text is built from it at run time.
    std::string here = std::filesystem::current_path().string();
    struct Case {
        const char* app;
        const char* fap;
        std::vector<std::string> options;
        std::string header;
    };
    // In the second row --log, --screenshot, --realtime and --uart-link vanish together with their
    // values, and the rest keep their order. The --vcd path is quoted because it holds a space and
    // must read back as one word. In the third, the package's path becomes the app line, so --fap
    // is not repeated among the options.
    const Case cases[] = {
        {"vellano", "", {}, "app vellano\noptions --timeout "},
        {"vellano",
         "",
         {"--pwm", "C1=47,C0=53", "--log", "x.log", "--screenshot", "a.png", "--seed", "7",
          "--realtime", "--uart-link", "u", "--cpu-clock", "--vcd", "in put.vcd"},
         "app vellano\noptions --pwm C1=47,C0=53 --seed 7 --cpu-clock --vcd \"" + here +
             "/in put.vcd\" --timeout "},
        {"corvash",
         "dist/corvash.fap",
         {"--fap", "dist/corvash.fap", "--stats", "s.json"},
         "app " + here + "/dist/corvash.fap\noptions --timeout "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(sim::replay_header(c.app, c.fap, c.options), c.header);
    }
}

TEST(ReplayHeader, AScriptsHeaderIsTakenWhenItFitsTheRun) {
    std::string here = std::filesystem::current_path().string();
    struct Case {
        std::string script;
        const char* app;
        const char* fap;
        std::vector<std::string> options;
        std::string error;
    };
    // Options may come in another order, but a recorded seed of 7 does not fit a run given 8. A
    // recorded --timeout is accepted although the run gives none. Package paths are compared once
    // resolved, so "./dist/corvash.fap" fits the absolute form. A script without a header fits as
    // it is.
    const Case cases[] = {
        {"app demo\noptions --timeout 100\nkey ok\n", "demo", "", {}, ""},
        {"key ok\n", "demo", "", {}, ""},
        {"app " + here + "/dist/corvash.fap\nkey ok\n", "corvash", "./dist/corvash.fap", {}, ""},
        {"app dist/corvash.fap\nkey ok\n",
         "corvash",
         "",
         {},
         "s:1: the script is for 'dist/corvash.fap', not this run's 'corvash'"},
        {"app corvash\nkey ok\n",
         "corvash",
         "dist/corvash.fap",
         {},
         "s:1: the script is for 'corvash', not this run's 'dist/corvash.fap'"},
        {"app demo\noptions --seed 7\nkey ok\n",
         "demo",
         "",
         {"--seed", "8"},
         "s:2: the script was recorded with '--seed 7', which this run's command line does not "
         "give"},
        {"app demo\noptions --seed 7 --cpu-clock\nkey ok\n",
         "demo",
         "",
         {"--cpu-clock", "--seed", "7"},
         ""},
        {"app demo\noptions --frob\n",
         "demo",
         "",
         {},
         "s:2: unknown option or missing value '--frob'"},
        {"app demo\nkey ok\noptions --seed 7\n",
         "demo",
         "",
         {"--seed", "7"},
         "s:3: 'options' lines come first, before the script's own lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<sim::ScriptLine> lines;
        // The parser accepts header lines like other lines, even misplaced or with unknown
        // options; refusing them is left to accept_replay_header, whose errors carry the script's
        // name and line number.
        ASSERT_EQ(sim::parse_script(c.script, false, lines), "");
        EXPECT_EQ(sim::accept_replay_header(lines, "s", c.app, c.fap, c.options), c.error);
        if (c.error.empty()) {
            // Acceptance also removes the header lines, so only the key command is left to run.
            // The size is asserted first because indexing an empty vector is undefined.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].words[0], "key");
        }
    }
}

} // namespace
