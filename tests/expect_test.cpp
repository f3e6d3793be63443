// Expectations, scenario files and `flipsim test` from the outside: each kind of expect failing
// with its line and what was there (exit 7), golden screenshots at any scale and the PNGs a
// mismatch leaves, the Back that ends a finished script, and the test runner's lines, count,
// exit status and JUnit report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"
#include "tests/support/junit_schema.h"

namespace {

using flipsim_test::contains;
using test_support::read_file;
using Result = flipsim_test::RunResult;

std::string new_dir() {
    return test_support::make_temp_dir("flipsim-expect");
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Expect, EachKindThatHoldsPasses) {
    std::string dir = new_dir();
    Result golden = flipsim_test::run_flipsim(
        dir, "demo --headless --scale 3 -e 'key ok; screenshot golden.png'");
    ASSERT_EQ(golden.status, 0) << golden.err;
    write(dir + "/want.bin", "ab\r\n");
    Result r = flipsim_test::run_flipsim(
        dir,
        "corvash --headless -e 'uart \"ab\\r\\n\"; expect uart \"ab\\r\" within 500; "
        "expect uart \"\\n\"; expect screen \"ab\" within 1000; expect pixel 0 9 on within 1000; "
        "expect pixel 0 0 off; "
        "expect file /data/corvash_data.csv \"ab\\r\\n\" within 500; "
        "expect file apps_data/corvash/corvash_data.csv want.bin; "
        "expect log \"corvash_app\"; key back; expect exit 0 within 2000; "
        "expect audit clean'");
    EXPECT_EQ(r.status, 0) << r.err;
    r = flipsim_test::run_flipsim(
        dir, "demo --headless -e 'key ok; expect screenshot golden.png within 1000; "
             "expect log \"key 4 type 2\"'");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Expect, AFailureStopsTheRunNamingItsLineAndWhatWasThere) {
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"screen", "demo --headless -e 'key ok; expect screen \"keys 2\" within 300'",
         "-e:2: expected screen \"keys 2\", got \"Demo\", \"keys 1\""},
        {"pixel", "demo --headless -e 'wait 1; expect pixel 64 32 on'",
         "-e:2: expected pixel 64 32 on, got off"},
        {"uart since the last match",
         "corvash --headless -e 'uart \"abc\"; expect uart \"abc\" within 500; expect uart \"c\"'",
         "-e:3: expected uart \"c\", got nothing"},
        {"uart within",
         "corvash --headless -e 'uart \"abc\"; expect uart \"ab\" within 500; expect uart \"x\" "
         "within 100'",
         "-e:3: expected uart \"x\", got \"c\""},
        {"log",
         "demo --headless -e 'key ok; expect log \"key 4 type 1\" within 1000; expect log \"type "
         "2\"'",
         "-e:3: expected log \"type 2\", got no log line"},
        {"log shows the last lines", "demo --headless -e 'key ok; expect log \"nope\" within 300'",
         "-e:2: expected log \"nope\", got \"[I][demo] key 4 type 0\", \"[I][demo] key 4 type 2\", "
         "\"[I][demo] key 4 type 1\""},
        {"file bytes",
         "corvash --headless -e 'uart \"abc\"; expect file /data/corvash_data.csv \"abd\" within "
         "300'",
         "-e:2: expected file /data/corvash_data.csv \"abd\", got 3 bytes, the first difference "
         "at offset 2: \"c\""},
        {"file from a file",
         "corvash --headless -e 'uart \"ab\"; wait 100; expect file /data/corvash_data.csv "
         "want.bin'",
         "-e:3: expected file /data/corvash_data.csv as want.bin, got 2 bytes, the first "
         "difference at offset 2: the end"},
        {"no file", "demo --headless -e 'expect file /ext/none.txt \"\"'",
         "-e:1: expected file /ext/none.txt \"\", got no such file"},
        {"exit while running", "demo --headless -e 'expect exit 0'",
         "-e:1: expected exit 0, got the app still running"},
        {"exit", "demo --headless -e 'key back; expect exit 1 within 1000'",
         "-e:2: expected exit 1, got exit 0"},
        {"audit", "demo --headless -e 'expect audit clean within 100'",
         "-e:1: expected audit clean, got the app still running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A card of its own: the capture file grows with every run.
        std::string dir = new_dir();
        write(dir + "/want.bin", "abX");
        Result r = flipsim_test::run_flipsim(dir, c.args);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("flipsim: ") + c.message + "\n")) << r.err;
    }
}

TEST(Expect, BadExpectLinesAreScriptErrorsBeforeBoot) {
    std::string dir = new_dir();
    write(dir + "/small.png", "not a png");
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"expect", "-e:1: usage: expect screen"},
        {"expect colour \"red\"", "-e:1: usage: expect screen"},
        {"expect pixel 128 0 on", "-e:1: expected x from 0 to 127, not '128'"},
        {"expect pixel 0 0 grey", "-e:1: a pixel is on or off, not 'grey'"},
        {"expect screen \"a\" within soon", "-e:1: within: expected milliseconds"},
        {"expect screenshot absent.png", "-e:1: cannot read screenshot 'absent.png'"},
        {"expect screenshot small.png", "-e:1: cannot read screenshot 'small.png'"},
        {"expect file /data/x missing.bin", "-e:1: cannot read 'missing.bin'"},
        {"expect exit soon", "-e:1: expected an exit value, not 'soon'"},
        {"expect audit dirty", "-e:1: usage: expect screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Result r = flipsim_test::run_flipsim(dir, std::string("demo --headless -e 'wait 1; ") +
                                                      "key ok;" + c.line + "'");
        EXPECT_EQ(r.status, 2) << r.err;
        std::string want = c.message;
        want.replace(3, 1, "3"); // the line after "wait 1; key ok"
        EXPECT_TRUE(contains(r.err, want)) << r.err;
        EXPECT_FALSE(contains(r.err, "[I][demo]")) << "nothing ran";
    }
}

// The golden was written at scale 3 and is compared at the screen's own pixels; a mismatch
// leaves the frame and the marked difference beside it, and --screenshot still gets the frame.
TEST(Expect, GoldenScreenshotsAtAnyScaleAndWhatAMismatchLeaves) {
    std::string dir = new_dir();
    Result golden = flipsim_test::run_flipsim(
        dir, "demo --headless --scale 3 -e 'key ok; screenshot golden.png'");
    ASSERT_EQ(golden.status, 0) << golden.err;
    Result r =
        flipsim_test::run_flipsim(dir, "demo --headless --screenshot last.png -e 'key ok; key ok; "
                                       "expect screenshot golden.png'");
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(contains(r.err, "-e:3: expected the screen of golden.png, got ")) << r.err;
    EXPECT_TRUE(contains(r.err, " differing pixels, the first at ")) << r.err;
    EXPECT_TRUE(contains(r.err, "(see golden.actual.png and golden.diff.png)")) << r.err;
    for (const char* file : {"golden.actual.png", "golden.diff.png", "last.png"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read_file(dir + "/" + file).substr(1, 3), "PNG");
    }
    // The actual frame is itself a golden that matches, at the golden's scale.
    Result again = flipsim_test::run_flipsim(
        dir,
        "demo --headless -e 'key ok; key ok; expect screenshot golden.actual.png within 1000'");
    EXPECT_EQ(again.status, 0) << again.err;
    // Written at the golden's scale: 384 pixels wide (the PNG header's big-endian width).
    for (const char* file : {"golden.actual.png", "golden.diff.png"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read_file(dir + "/" + file).substr(16, 4), std::string("\0\0\x01\x80", 4));
    }
}

TEST(Expect, AFinishedHeadlessScriptEndsTheAppWithBack) {
    std::string dir = new_dir();
    auto started = std::chrono::steady_clock::now();
    Result r = flipsim_test::run_flipsim(dir, "demo --headless --timeout 60000 -e 'key ok'");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    // After the script's own key: Back's press and short, where the app ends.
    EXPECT_TRUE(contains(r.err, "[I][demo] key 4 type 1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "[I][demo] key 5 type 2\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "audit: clean")) << r.out;
}

TEST(Expect, ScreenDumpsAreBlocks) {
    std::string dir = new_dir();
    Result r = flipsim_test::run_flipsim(dir, "demo --headless -e 'screen; key ok; screen'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string row(128, '.');
    size_t first = r.out.find("screen 1\n");
    size_t second = r.out.rfind("\nscreen ") + 1;
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_GT(second, first) << r.out;
    // 64 rows then end, each block whole.
    EXPECT_EQ(r.out.substr(second - 4, 4), "end\n");
    size_t header = r.out.find('\n', second) + 1;
    EXPECT_EQ(r.out.find("end\n", second), header + 64 * 129);
}

struct Suite {
    std::string dir;
    Suite() : dir(new_dir()) {
        Result golden =
            flipsim_test::run_flipsim(dir, "demo --headless --scale 2 -e 'screenshot first.png'");
        EXPECT_EQ(golden.status, 0) << golden.err;
        EXPECT_EQ(std::system(("mkdir -p '" + dir + "/demo'").c_str()), 0);
        write(dir + "/demo/passes.scenario", "app demo\noptions --timeout 5000\n"
                                             "expect screenshot ../first.png\nkey ok\n"
                                             "expect screen \"keys 1\" within 1000\n");
        write(dir + "/demo/fails.scenario", "app demo\n# comment\nkey ok\n"
                                            "expect screen \"keys 9\" within 300\n");
        write(dir + "/demo/notes.txt", "not a scenario");
    }
};

TEST(Scenarios, TestRunsEveryFileAndReportsEachWithItsLineAndACount) {
    Suite s;
    Result r = flipsim_test::run_flipsim(s.dir, "test -j 2 --junit report.xml demo");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("demo/passes.scenario  host  passed  "
                                                    "[0-9.]+ s\n")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "demo/fails.scenario:4: expected screen \"keys 9\", got "
                                "\"Demo\", \"keys 1\" (exit 7, an expectation failed)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n1 passed, 1 failed\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "notes.txt"));
    std::string xml = read_file(s.dir + "/report.xml");
    EXPECT_TRUE(contains(xml, "<testsuite name=\"demo\" tests=\"2\" failures=\"1\"")) << xml;
    EXPECT_TRUE(contains(xml, "classname=\"demo.fails\" name=\"host\"")) << xml;
    EXPECT_TRUE(contains(xml, "<failure message=\"demo/fails.scenario:4: expected screen "
                              "&quot;keys 9&quot;"))
        << xml;
    EXPECT_TRUE(contains(xml, "[I][demo] key 4 type 2\n")) << "the log tail";
    // A JUnit reader takes it.
    std::string parse = "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; "
                        "r = E.parse(sys.argv[1]).getroot(); "
                        "sys.exit(0 if len(r.findall('testsuite/testcase')) == 2 else 1)\" '" +
                        s.dir + "/report.xml'";
    EXPECT_EQ(std::system(parse.c_str()), 0);

    Result one = flipsim_test::run_flipsim(s.dir, "test demo/passes.scenario");
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_TRUE(contains(one.out, "\n1 passed, 0 failed\n")) << one.out;
}

// What CI servers read: runs that could not run as errors, a failed screenshot's pictures as
// attachments, and a report that the Ant schema takes whatever bytes a file name holds.
TEST(Scenarios, TheJunitReportIsOneCiServersRead) {
    std::string dir = new_dir();
    Result golden = flipsim_test::run_flipsim(dir, "demo --headless -e 'screenshot first.png'");
    ASSERT_EQ(golden.status, 0) << golden.err;
    write(dir + "/shot.scenario", "app demo\nkey ok\nexpect screenshot first.png\n");
    write(dir + "/unknown.scenario", "app nope\nkey ok\n");
    write(dir + "/bad_line.scenario", "app demo\nkey sideways\n");
    write(dir + "/slow.scenario", "app demo\noptions --timeout 100\nwait 500\n");
    write(dir + "/caf\xe9\x01.scenario", "app demo\nkey ok\n");
    Result r = flipsim_test::run_flipsim(dir, "test -j 3 --junit report.xml .");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    std::string xml = read_file(dir + "/report.xml");
    EXPECT_EQ(test_support::junit_schema_errors(dir + "/report.xml"), "") << xml;
    EXPECT_TRUE(
        std::regex_search(xml, std::regex("<testsuite name=\"demo\" tests=\"4\" "
                                          "failures=\"1\" errors=\"2\" time=\"[0-9.]+\" "
                                          "timestamp=\"20[0-9-]+T[0-9:]+\" hostname=\"[^\"]+\">")))
        << xml;
    EXPECT_TRUE(contains(xml, "<testsuite name=\"nope\" tests=\"1\" failures=\"0\" errors=\"1\""))
        << xml;
    EXPECT_TRUE(contains(xml, "<testcase classname=\"demo.caf\\xe9\\x01\" name=\"host\"")) << xml;
    EXPECT_TRUE(contains(xml, "classname=\"demo.bad_line\" name=\"host\" time=\"")) << xml;
    EXPECT_TRUE(std::regex_search(xml, std::regex("classname=\"demo.slow\" name=\"host\" "
                                                  "time=\"[0-9.]+\">\n      <error message=\"")))
        << xml;
    EXPECT_TRUE(std::regex_search(xml, std::regex("classname=\"demo.shot\" name=\"host\" "
                                                  "time=\"[0-9.]+\">\n      <failure message=\"")))
        << xml;
    EXPECT_TRUE(contains(xml, "<system-out>[[ATTACHMENT|" + dir +
                                  "/first.actual.png]]\n[[ATTACHMENT|" + dir +
                                  "/first.diff.png]]\n</system-out>"))
        << xml;
    std::filesystem::remove_all(dir);
}

// A headless run records as an interactive one does, and the recording starts with the app and
// options lines: `flipsim run` plays it as it stands, and --script takes it from a command line
// that agrees with them.
TEST(Scenarios, ARecordingIsAScenario) {
    std::string dir = new_dir();
    Result rec = flipsim_test::run_flipsim(
        dir, "corvash --headless --uart-pacing off --storage card --log run.log --record rec.txt "
             "-e 'wait 50; uart \"one\\r\\n\"; wait 20; expect screen \"one\" within 500; "
             "key up; uart \"two\"; wait 30; key back'");
    ASSERT_EQ(rec.status, 0) << rec.err;
    std::string script = read_file(dir + "/rec.txt");
    EXPECT_TRUE(std::regex_search(
        script, std::regex("^# [^\n]*\napp corvash\noptions --uart-pacing off --timeout [0-9]+ *\n"
                           "wait 50\nuart \"one\\\\x0d\\\\x0a\"\nwait [0-9]+\nkey up\nuart "
                           "\"two\"\nwait 30\nkey back\n(wait [0-9]+\n)?# the app returned 0;")))
        << script;
    std::string capture = read_file(dir + "/card/apps_data/corvash/corvash_data.csv");
    EXPECT_EQ(capture, "one\r\ntwo");

    Result run = flipsim_test::run_flipsim(dir, "run rec.txt --storage replay");
    ASSERT_EQ(run.status, 0) << run.err << script;
    EXPECT_EQ(read_file(dir + "/replay/apps_data/corvash/corvash_data.csv"), capture);
    Result replay = flipsim_test::run_flipsim(
        dir,
        "corvash --headless --uart-pacing off --storage again --timeout 60000 --script rec.txt");
    ASSERT_EQ(replay.status, 0) << replay.err << script;
    EXPECT_EQ(read_file(dir + "/again/apps_data/corvash/corvash_data.csv"), capture);

    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"demo --headless --uart-pacing off --script rec.txt",
         "rec.txt:2: the script is for 'corvash', not this run's 'demo'"},
        {"corvash --headless --script rec.txt",
         "rec.txt:3: the script was recorded with '--uart-pacing off', which this run's command "
         "line does not give"},
        {"corvash --headless --uart-pacing on --script rec.txt",
         "rec.txt:3: the script was recorded with '--uart-pacing off'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = flipsim_test::run_flipsim(dir, c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    std::filesystem::remove_all(dir);
}

// The capture file must stay empty, which any accepted byte breaks: the shrunk scenario keeps
// one uart line of one byte and the expectation, and fails the same way when run.
TEST(Scenarios, ShrinkKeepsTheFewestLinesAndBytesThatFailTheSameWay) {
    std::string dir = new_dir();
    write(dir + "/capture.scenario", "app corvash\noptions --uart-pacing off\n"
                                     "uart \"\\x1b[1mhello\\r\\n\"\nwait 20\nkey up\n"
                                     "uart \"world\"\nwait 20\n"
                                     "expect file /data/corvash_data.csv \"\"\nkey back\n");
    Result r = flipsim_test::run_flipsim(dir, "test --shrink capture.scenario");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("capture.scenario  host  shrunk to "
                                                    "capture.min  [0-9]+ runs")))
        << r.out;
    std::string min = read_file(dir + "/capture.min");
    EXPECT_TRUE(std::regex_search(min, std::regex("^# [^\n]*\napp corvash\noptions --uart-pacing "
                                                  "off\nuart \"[a-z]\"\nexpect file "
                                                  "/data/corvash_data.csv \"\"\n$")))
        << min;
    Result again = flipsim_test::run_flipsim(dir, "run capture.min");
    EXPECT_EQ(again.status, 7) << again.err;
    EXPECT_TRUE(contains(again.err, "capture.min:5: expected file /data/corvash_data.csv \"\", "
                                    "got 1 bytes"))
        << again.err;
}

TEST(Scenarios, BadScenarioFilesAndCommandLines) {
    std::string dir = new_dir();
    write(dir + "/no_app.scenario", "key ok\n");
    write(dir + "/late.scenario", "app demo\nkey ok\noptions --timeout 10\n");
    write(dir + "/unknown.scenario", "app nope\nkey ok\n");
    write(dir + "/bad_line.scenario", "app demo\nkey sideways\n");
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"run no_app.scenario", 2, "no_app.scenario:1: a scenario starts with 'app NAME'"},
        {"run late.scenario", 2, "late.scenario:3: 'options' lines come first"},
        {"run unknown.scenario", 1, "unknown app 'nope'"},
        {"run bad_line.scenario", 2, "bad_line.scenario:2: unknown key 'sideways'"},
        {"run absent.scenario", 1, "cannot read 'absent.scenario'"},
        {"test absent", 1, "no scenario file or folder 'absent'"},
        {"test -j 0 .", 1, "-j: expected jobs from 1 to 1024, not '0'"},
        {"test --junit /nonexistent/r.xml .", 1, "cannot write the report"},
        {"test --coverage c.info .", 1,
         "--coverage records the package runs: it needs --fap or --both"},
        {"test --fap --coverage /nonexistent/c.info .", 1,
         "cannot write the report '/nonexistent/c.info'"},
        {"compare", 1, "compare needs scenario files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = flipsim_test::run_flipsim(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.err + r.out, c.message)) << r.out << r.err;
    }
    // Every file of a folder is reported, the unreadable ones as failed.
    Result all = flipsim_test::run_flipsim(dir, "test .");
    EXPECT_EQ(all.status, 7);
    EXPECT_TRUE(contains(all.out, "\n0 passed, 4 failed\n")) << all.out;
}

} // namespace
