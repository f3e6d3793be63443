// Expectations, scenario files and `flipsim test` from the outside: each kind of expect failing
// with its line and what was there (exit 7), golden screenshots at any scale and the PNGs a
// mismatch leaves, the Back that ends a finished script, and the test runner's lines, count,
// exit status and JUnit report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"
#include "tests/support/junit_schema.h"

namespace {

using flipsim_test::contains;
using test_support::read_file;
using Result = flipsim_test::RunResult;

// Every folder a test made, removed once the program's tests have run (they are run alone and
// all in one process alike).
std::vector<std::string>& made_dirs() {
    // A function-local static is built on its first use, so a folder can be recorded whatever the
    // order in which namespace-scope objects are initialised.
    static std::vector<std::string> dirs;
    return dirs;
}

// googletest calls TearDown once, after the last test of the process. Some tests delete their
// folder themselves; removing a path that is already gone is no error for remove_all, so listing
// it here does no harm.
class RemoveMadeDirs : public ::testing::Environment {
  public:
    void TearDown() override {
        for (const std::string& dir : made_dirs()) {
            // The error_code overload does not throw on a filesystem error, so one folder that
            // cannot be removed does not keep the rest from being removed.
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};
// The initialiser runs before main, which gets the environment registered ahead of RUN_ALL_TESTS.
// googletest takes ownership of the object, so nothing here deletes it; the pointer exists to give
// the call a place to run.
const ::testing::Environment* const remove_made_dirs =
    ::testing::AddGlobalTestEnvironment(new RemoveMadeDirs);

// The folder is recorded before the test gets its path, so it is cleaned up even when a failed
// ASSERT leaves the test early.
std::string new_dir() {
    made_dirs().push_back(test_support::make_temp_dir("flipsim-expect"));
    return made_dirs().back();
}

// Binary mode keeps "\r\n" and odd bytes as given, and an existing file is replaced. The temporary
// stream closes at the end of the statement, so the text is on disk before a run that reads it
// starts.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The passing side of every kind of expectation. The golden is made by a first run at scale 3 and
// compared in a later run that gives no scale.
TEST(Expect, EachKindThatHoldsPasses) {
    std::string dir = new_dir();
    Result golden = flipsim_test::run_flipsim(
        dir, "demo --headless --scale 3 -e 'key ok; screenshot golden.png'");
    ASSERT_EQ(golden.status, 0) << golden.err;
    // The same four bytes that the script below sends over uart, for the expectation that compares
    // the capture file with a file instead of a quoted string.
    write(dir + "/want.bin", "ab\r\n");
    // Order matters here. A uart match uses up what it matched: "ab\r" is taken first, which
    // leaves "\n" for the next line. The exit and audit expectations follow "key back", since both
    // fail while the app is still running. The csv is named twice, by its /data path and by its
    // place on the card.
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
    // One "key ok" brings the app to the screen the golden holds. The log expectation looks for
    // type 2, the second of the three events (0, 2, 1) that one key logs.
    r = flipsim_test::run_flipsim(
        dir, "demo --headless -e 'key ok; expect screenshot golden.png within 1000; "
             "expect log \"key 4 type 2\"'");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Table of failing scripts. The number after "-e:" counts the commands of the script, parted by
// semicolons, from 1: in "key ok; expect screen ..." the expectation is the second, hence "-e:2".
TEST(Expect, AFailureStopsTheRunNamingItsLineAndWhatWasThere) {
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    };
    // The log has a mark that moves past each match, as uart does. "key ok" logs types 0, 2 and 1
    // in that order; once type 1 has matched nothing follows it, so the search for "type 2"
    // reports no log line even though one was written earlier. For uart, matching "ab" of "abc"
    // leaves "c" to be shown as what was there.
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
        // Read by the "file from a file" row alone. The app captures "ab" and the file wanted is
        // "abX", so the first two bytes agree and the difference is at offset 2, where the
        // captured file has ended.
        write(dir + "/want.bin", "abX");
        Result r = flipsim_test::run_flipsim(dir, c.args);
        EXPECT_EQ(r.status, 7) << r.err;
        // The prefix and the closing newline pin the whole message: extra text after what was
        // found would fail the row, not just a wrong beginning.
        EXPECT_TRUE(contains(r.err, std::string("flipsim: ") + c.message + "\n")) << r.err;
    }
}

// Patterns, regions and negative expectations, holding and failing.
TEST(Expect, PatternsRegionsAndNegativesHoldOrSayWhatShowed) {
    // Rows here carry their own exit status, since the first one holds and exits 0. Its empty
    // message asks for nothing beyond that status.
    struct Case {
        const char* name;
        const char* args;
        int status;
        const char* message;
    };
    // In the first row the pattern takes all of "temp=42\r\n", so the later "no uart" finds
    // nothing new, and the two regions split the screen at y 10. In "uart after the mark",
    // matching "a" of "abcb" leaves "bcb", where "b" is found. In the last row the nested repeat
    // can split a run of a's in exponentially many ways and no b or c ever ends it, so the matcher
    // gives up at its limit, which is reported as a failure instead of a non-match.
    const Case cases[] = {
        {"each holds",
         "corvash --headless -e 'uart \"temp=42\\r\\n\"; expect uart /temp=[0-9]+\\r\\n/ within "
         "500; "
         "expect no uart \"temp\" within 100; expect screen /^temp=4[0-9]$/ at 0,0,128,10 within "
         "500; expect no screen \"temp\" at 0,10,128,54; expect no log /\\[E\\]/ within 50'",
         0, ""},
        {"uart after the mark",
         "corvash --headless -e 'uart \"abcb\"; expect uart \"a\" within 500; "
         "expect no uart \"b\" within 200'",
         7, "-e:3: expected no uart \"b\" within 200, got \"b\" at byte "},
        {"the frame on the screen",
         "corvash --headless -e 'uart \"zz\"; expect no screen /z{2}/ within 100'", 7,
         "-e:2: expected no screen /z{2}/ within 100, got frame 2 draws \"zz\" at 0,7\n"},
        {"log", "demo --headless -e 'key ok; expect no log /type\\s2$/ within 100'", 7,
         "-e:2: expected no log /type\\s2$/ within 100, got \"[I][demo] key 4 type 2\""},
        {"screen pattern", "demo --headless -e 'expect screen /keys\\s[1-9]/ within 100'", 7,
         "-e:1: expected screen /keys\\s[1-9]/, got \"Demo\", \"keys 0\""},
        {"region", "demo --headless -e 'expect screen \"Demo\" at 10,0,20,10'", 7,
         "-e:1: expected screen \"Demo\" at 10,0,20,10, got \"Demo\" at 1,1, \"keys 0\" at 0,30"},
        {"past the match limit",
         "corvash --headless -e 'uart \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"; expect uart /(a+)+[bc]/ "
         "within 60000'",
         7,
         "-e:2: expected uart /(a+)+[bc]/, got no answer: the pattern /(a+)+[bc]/ ran past its "
         "match limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = new_dir();
        Result r = flipsim_test::run_flipsim(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // No closing newline is added here, so a row may give just the start of a message, as the
        // one ending in "at byte " does where the offset is left open.
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        std::filesystem::remove_all(dir);
    }
}

// A link on the card that leads off it is not followed into what it names.
TEST(Expect, AFileExpectationDoesNotQuoteWhatALinkOffTheCardHolds) {
    std::string dir = new_dir();
    // The file lies beside the card folder, not in it, so the link made below leads out of the
    // card.
    write(dir + "/secret.txt", "SECRET");
    // The card folder is made by the test because the link has to be in place before the run
    // starts; --storage then uses this folder, and /ext/link names the link at its top.
    ASSERT_EQ(::mkdir((dir + "/card").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir + "/secret.txt").c_str(), (dir + "/card/link").c_str()), 0);
    Result r = flipsim_test::run_flipsim(
        dir, "demo --headless --storage card -e 'expect file /ext/link \"x\"'");
    // Status 7, not the 2 of a script error: the path itself stays on the card, and the link
    // counts as a failed expectation when the file is looked at.
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "-e:1: expected file /ext/link \"x\", got a link that leads off "
                                "the card\n"))
        << r.err;
    // The message may name the link, but the bytes of its target must not show up anywhere in the
    // error output, not even as a quoted difference.
    EXPECT_FALSE(contains(r.err, "SECRET")) << r.err;
    std::filesystem::remove_all(dir);
}

// Each bad line is refused while the script is read, with status 2. One folder serves all rows
// because no app runs to change it.
TEST(Expect, BadExpectLinesAreScriptErrorsBeforeBoot) {
    std::string dir = new_dir();
    // This one exists but is no PNG, which gives "cannot read". The row with a folder that does
    // not exist gives "cannot write" instead, since a mismatch would have nowhere to leave its
    // pictures.
    write(dir + "/small.png", "not a png");
    struct Case {
        const char* line;
        const char* message;
    };
    // Messages are written as if the bad line came first in the script; the loop moves the number.
    // The paths are judged by their steps: "sub/../../x" goes one folder down and two up, so it
    // leaves the card. The pattern "a(" is two characters long, so its missing parenthesis is
    // reported at offset 2, its end.
    const Case cases[] = {
        {"expect", "-e:1: usage: expect [no] screen"},
        {"expect colour \"red\"", "-e:1: usage: expect [no] screen"},
        {"expect pixel 128 0 on", "-e:1: expected x from 0 to 127, not '128'"},
        {"expect pixel 0 0 grey", "-e:1: a pixel is on or off, not 'grey'"},
        {"expect screen \"a\" within soon", "-e:1: within: expected milliseconds"},
        {"expect screenshot nofolder/absent.png", "-e:1: cannot write screenshot"},
        {"expect screenshot small.png", "-e:1: cannot read screenshot 'small.png'"},
        {"expect file /data/x missing.bin", "-e:1: cannot read 'missing.bin'"},
        {"expect exit soon", "-e:1: expected an exit value, not 'soon'"},
        {"expect audit dirty", "-e:1: usage: expect [no] screen"},
        {"expect no pixel 0 0 on", "-e:1: expect no takes screen, uart or log"},
        {"expect screen /a(/", "-e:1: the pattern /a(/: missing closing parenthesis at offset 2"},
        {"expect uart /a b/", "-e:1: a pattern is one word: write a blank in it as \\s"},
        {"expect screen \"a\" at 1,2,3", "-e:1: a region is X,Y,W,H, not '1,2,3'"},
        {"expect screen \"a\" at 0,0,0,5", "-e:1: at: expected a width from 1 to 128, not '0'"},
        {"expect file /ext/../../etc/passwd \"x\"",
         "-e:1: expect file: '/ext/../../etc/passwd' leaves the card"},
        {"expect file /data/../../../x \"x\"", "-e:1: expect file: '/data/../../../x' leaves"},
        {"expect file sub/../../x \"x\"", "-e:1: expect file: 'sub/../../x' leaves the card"},
        {"expect file /etc/passwd \"x\"", "-e:1: expect file: '/etc/passwd' is not on the card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line is put third, behind commands that are fine by themselves, to show that the
        // whole script is checked before its first command runs.
        Result r = flipsim_test::run_flipsim(dir, std::string("demo --headless -e 'wait 1; ") +
                                                      "key ok;" + c.line + "'");
        EXPECT_EQ(r.status, 2) << r.err;
        std::string want = c.message;
        // In "-e:1: ..." the digit is the character at offset 3, so every message in the table has
        // to begin with exactly that prefix.
        want.replace(3, 1, "3"); // the line after "wait 1; key ok"
        EXPECT_TRUE(contains(r.err, want)) << r.err;
        // The "key ok" ahead of the bad line would have logged a key event from the app, so a log
        // without any shows that the script was refused before boot.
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
    // A second "key ok" moves the counter on the screen from 1 to 2, so the frame differs from the
    // golden.
    Result r =
        flipsim_test::run_flipsim(dir, "demo --headless --screenshot last.png -e 'key ok; key ok; "
                                       "expect screenshot golden.png'");
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(contains(r.err, "-e:3: expected the screen of golden.png, got ")) << r.err;
    EXPECT_TRUE(contains(r.err, " differing pixels, the first at ")) << r.err;
    EXPECT_TRUE(contains(r.err, "(see golden.actual.png and golden.diff.png)")) << r.err;
    for (const char* file : {"golden.actual.png", "golden.diff.png", "last.png"}) {
        SCOPED_TRACE(file);
        // A PNG file starts with a byte that is not text, followed by the letters PNG, so the
        // check begins at offset 1.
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
        // The width follows the 8-byte signature and the 4-byte length and 4-byte type of the
        // first chunk, so it starts at offset 16. 0x0180 is 384, or 128 pixels times 3. The
        // explicit length of 4 is needed because the literal begins with zero bytes, where a plain
        // C string would end.
        EXPECT_EQ(read_file(dir + "/" + file).substr(16, 4), std::string("\0\0\x01\x80", 4));
    }
}

// A golden's life from a scenario in a folder, run from the folder above: missing (a failure
// that leaves the frame), written, matched, mismatched, rewritten; each message names the
// files as they are from where the command ran. A match clears what a mismatch left, as
// regular files only.
TEST(Goldens, MissingOrMismatchedFailUntilUpdatedAndAMatchClearsWhatTheyLeft) {
    std::string dir = new_dir();
    ASSERT_EQ(::mkdir((dir + "/sc").c_str(), 0755), 0);
    write(dir + "/sc/shot.scenario", "app demo\nkey ok\nexpect screenshot shot.png within 500\n");
    // Without --update-goldens a missing golden fails the run, and the golden is not created:
    // shot.png must still be absent afterwards, while the frame is kept under the "actual" name.
    Result missing = flipsim_test::run_flipsim(dir, "test sc");
    EXPECT_EQ(missing.status, 7) << missing.out;
    EXPECT_TRUE(contains(missing.out, "sc/shot.scenario:3: expected the screen of sc/shot.png, got "
                                      "no such golden (the screen is in sc/shot.actual.png; "
                                      "--update-goldens makes it the golden)"))
        << missing.out;
    EXPECT_EQ(read_file(dir + "/sc/shot.actual.png").substr(1, 3), "PNG");
    EXPECT_EQ(test_support::kind_of(dir + "/sc/shot.png"), "absent");

    Result written = flipsim_test::run_flipsim(dir, "test --update-goldens sc");
    EXPECT_EQ(written.status, 0) << written.out;
    EXPECT_TRUE(contains(written.out, "passed  ")) << written.out;
    EXPECT_TRUE(contains(written.out, "  wrote the golden sc/shot.png (it was missing)\n"))
        << written.out;
    // Once the frame has become the golden, the copy that the failed run left has to be gone.
    EXPECT_EQ(test_support::kind_of(dir + "/sc/shot.actual.png"), "absent");
    Result same = flipsim_test::run_flipsim(dir, "run sc/shot.scenario");
    EXPECT_EQ(same.status, 0) << same.err;

    // One more "key ok" makes the screen differ from the golden just written, and moves the
    // expectation from the third line to the fourth, which the last check of this test relies on.
    write(dir + "/sc/shot.scenario",
          "app demo\nkey ok\nkey ok\nexpect screenshot shot.png within 500\n");
    Result differs = flipsim_test::run_flipsim(dir, "run sc/shot.scenario");
    EXPECT_EQ(differs.status, 7) << differs.err;
    EXPECT_TRUE(contains(differs.err, "(see sc/shot.actual.png and sc/shot.diff.png)"))
        << differs.err;
    Result rewritten = flipsim_test::run_flipsim(dir, "test --update-goldens sc");
    EXPECT_EQ(rewritten.status, 0) << rewritten.out;
    // The number of differing pixels depends on how the digits are drawn, so any number is
    // accepted, but the wording tells a rewritten golden from one that was missing.
    EXPECT_TRUE(std::regex_search(
        rewritten.out, std::regex("  wrote the golden sc/shot.png \\([0-9]+ pixels differed\\)\n")))
        << rewritten.out;
    for (const char* left : {"actual", "diff"}) {
        SCOPED_TRACE(left);
        EXPECT_EQ(test_support::kind_of(dir + "/sc/shot." + left + ".png"), "absent");
    }

    // Leftovers of an earlier mismatch: the regular one goes, the link and what it names stay.
    write(dir + "/keep.png", "kept");
    write(dir + "/sc/shot.diff.png", "old");
    // The link takes the name that a mismatch would give its frame. Clearing must neither remove
    // the link nor reach through it to keep.png.
    ASSERT_EQ(::symlink((dir + "/keep.png").c_str(), (dir + "/sc/shot.actual.png").c_str()), 0);
    Result matches = flipsim_test::run_flipsim(dir, "run sc/shot.scenario");
    EXPECT_EQ(matches.status, 0) << matches.err;
    EXPECT_EQ(test_support::kind_of(dir + "/sc/shot.diff.png"), "absent");
    EXPECT_EQ(test_support::kind_of(dir + "/sc/shot.actual.png"), "link");
    EXPECT_EQ(read_file(dir + "/keep.png"), "kept");

    // A golden that is there but no screenshot is refused before the run, named the same way.
    write(dir + "/sc/shot.png", "not a png");
    Result unreadable = flipsim_test::run_flipsim(dir, "run sc/shot.scenario");
    // A golden that cannot be decoded is a script error, status 2, unlike a missing or differing
    // one, which gives 7.
    EXPECT_EQ(unreadable.status, 2) << unreadable.err;
    EXPECT_TRUE(
        contains(unreadable.err, "sc/shot.scenario:4: cannot read screenshot 'sc/shot.png'"))
        << unreadable.err;
}

TEST(Expect, AFinishedHeadlessScriptEndsTheAppWithBack) {
    std::string dir = new_dir();
    auto started = std::chrono::steady_clock::now();
    Result r = flipsim_test::run_flipsim(dir, "demo --headless --timeout 60000 -e 'key ok'");
    // The run is allowed 60 seconds, so ending in under half of that shows that it was not the
    // timeout that stopped it. The steady clock is not moved by changes to the system time.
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
    // Searches for the last header and steps over the newline in front of it. If there is no such
    // header, npos plus 1 wraps to 0, and the comparison with the first header below fails.
    size_t second = r.out.rfind("\nscreen ") + 1;
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_GT(second, first) << r.out;
    // 64 rows then end, each block whole.
    EXPECT_EQ(r.out.substr(second - 4, 4), "end\n");
    size_t header = r.out.find('\n', second) + 1;
    // A row is 128 characters and a newline, 129 in all, so 64 rows take 8256 characters and "end"
    // must start exactly that far behind the header line.
    EXPECT_EQ(r.out.find("end\n", second), header + 64 * 129);
}

// A folder that a run of `flipsim test` can work on: a golden at the top, and below it demo/ with
// one scenario that passes, one that fails and one file that is no scenario.
struct Suite {
    std::string dir;
    Suite() : dir(new_dir()) {
        Result golden =
            flipsim_test::run_flipsim(dir, "demo --headless --scale 2 -e 'screenshot first.png'");
        // googletest's ASSERT macros return from the function and cannot be used in a constructor,
        // so problems in the setup are reported with EXPECT and the test goes on.
        EXPECT_EQ(golden.status, 0) << golden.err;
        EXPECT_EQ(std::system(("mkdir -p '" + dir + "/demo'").c_str()), 0);
        // The golden is named relative to the scenario's own folder, hence "../", though the
        // command runs from the folder above. It is compared before the key is sent, because it
        // shows the screen at start.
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
    // One failing scenario is enough to make the whole command exit with 7, even though the other
    // one passed.
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("demo/passes.scenario  host  passed  "
                                                    "[0-9.]+ s\n")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "demo/fails.scenario:4: expected screen \"keys 9\", got "
                                "\"Demo\", \"keys 1\" (exit 7, an expectation failed)\n"))
        << r.out;
    // In file order however the runs were scheduled (the failing one takes longer), and the
    // count closes with the command's time.
    EXPECT_LT(r.out.find("demo/fails.scenario  host"), r.out.find("demo/passes.scenario  host"))
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\n1 passed, 1 failed in [0-9]+\\.[0-9]{2} s\n$")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "notes.txt"));
    std::string xml = read_file(s.dir + "/report.xml");
    // The report groups scenarios by the app they name, and a test case's class is the app
    // followed by the file name without its extension.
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
    // The script exits 0 when the report parses and holds exactly two test cases. A report that is
    // not well formed raises an exception in Python, which gives another status.
    EXPECT_EQ(std::system(parse.c_str()), 0);

    // A single file works in place of a folder, and with the failing scenario left out the command
    // exits 0.
    Result one = flipsim_test::run_flipsim(s.dir, "test demo/passes.scenario");
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_TRUE(contains(one.out, "\n1 passed, 0 failed in ")) << one.out;
}

// The capture file holds what one run sent; on a card that outlived the run before it, the
// second run would find both runs' bytes.
TEST(Scenarios, EachRunStartsFromANewCardUnlessStorageNamesOne) {
    std::string dir = new_dir();
    // A file expectation compares the whole content, so "ab" holds for a card written by one run
    // and fails as soon as an earlier run's bytes are in the file too.
    write(dir + "/capture.scenario", "app corvash\nuart \"ab\"\n"
                                     "expect file /data/corvash_data.csv \"ab\" within 1000\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Result r = flipsim_test::run_flipsim(dir, "run capture.scenario");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The card made for a run must not turn up in the folder the command was started from.
    EXPECT_EQ(test_support::kind_of(dir + "/sdcard"), "absent");

    Result kept = flipsim_test::run_flipsim(dir, "run capture.scenario --keep-card kept");
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(read_file(dir + "/kept/apps_data/corvash/corvash_data.csv"), "ab");
    // A folder that holds something is not a new card, and is left as it was.
    Result full = flipsim_test::run_flipsim(dir, "run capture.scenario --keep-card kept");
    // Status 1, where a failed expectation gives 7: the command is refused over the folder, and
    // the file from the earlier run must still hold "ab" and not "abab".
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_TRUE(contains(full.err, "--keep-card: 'kept' exists and is not an empty folder"))
        << full.err;
    EXPECT_EQ(read_file(dir + "/kept/apps_data/corvash/corvash_data.csv"), "ab");
    Result both = flipsim_test::run_flipsim(dir, "run capture.scenario --keep-card k --storage s");
    EXPECT_EQ(both.status, 1) << both.err;

    // --storage uses the folder in place: the second run appends to the first one's file.
    Result first = flipsim_test::run_flipsim(dir, "run capture.scenario --storage card");
    EXPECT_EQ(first.status, 0) << first.err;
    Result second = flipsim_test::run_flipsim(dir, "run capture.scenario --storage card");
    // The file now holds "ab" from each of the two runs, 4 bytes where the scenario wants 2.
    EXPECT_EQ(second.status, 7) << second.err;
    EXPECT_TRUE(contains(second.err, "got 4 bytes")) << second.err;
    std::filesystem::remove_all(dir);
}

// The new card goes with the run however it ends: by its timeout, or by a signal from outside.
TEST(Scenarios, ARunEndedByATimeoutOrASignalLeavesNoCard) {
    std::string dir = new_dir();
    // With TMPDIR set to an empty folder of the test's own, a card left behind shows up as an
    // entry in it, and other programs' temporary files cannot confuse the check.
    std::string temp = dir + "/tmp";
    ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
    write(dir + "/long.scenario",
          "app corvash\noptions --timeout 30000\nuart \"ab\"\nwait 20000\n");
    const char* was = std::getenv("TMPDIR");
    // setenv may invalidate the string that getenv returned, so the old value is copied first.
    // Later the pointer is merely compared with null, to tell an unset variable from an empty one.
    std::string saved = was != nullptr ? was : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    // The command line's 200 ms wins over the 30000 in the scenario's options line. The wait of
    // 20000 outlasts it, so the run ends by its timeout, status 4.
    Result timed_out = flipsim_test::run_flipsim(dir, "run long.scenario --timeout 200");
    EXPECT_EQ(timed_out.status, 4) << timed_out.err;
    EXPECT_TRUE(std::filesystem::is_empty(temp));

    int master = -1;
    pid_t pid = flipsim_test::spawn_flipsim_on_terminal(dir, {"run", "long.scenario", "--realtime"},
                                                        &master);
    // The child has its own copy of the environment by now. Restoring comes before the ASSERT
    // below, because a failed ASSERT leaves the test and would leave TMPDIR changed for the tests
    // after it.
    if (was != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // Must hold before the kill below: kill treats 0 and negative numbers as process groups or as
    // every process it may signal, not as one child.
    ASSERT_GT(pid, 0);
    // Until the run has its card and the app has written its capture file there.
    bool written = false;
    // At most 500 rounds of 10 ms, about five seconds. The card's folder name is not known to the
    // test, so each entry is searched for the capture file.
    for (int i = 0; i < 500 && !written; ++i) {
        ::usleep(10000);
        for (const auto& entry : std::filesystem::directory_iterator(temp)) {
            written = written ||
                      std::filesystem::exists(entry.path() / "apps_data/corvash/corvash_data.csv");
        }
    }
    // EXPECT and not ASSERT, so that the child is still stopped and waited for when the file did
    // not appear.
    EXPECT_TRUE(written);
    ::kill(pid, SIGTERM);
    int raw = 0;
    // Waiting first means that whatever the run clears away is gone, or left for good, by the time
    // the folder is checked.
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ::close(master);
    // The run has to die of the signal itself, which is what its parent sees, and not turn it into
    // an ordinary exit, even though it removes its card first.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
    EXPECT_TRUE(std::filesystem::is_empty(temp));
}

// What CI servers read: runs that could not run as errors, a failed screenshot's pictures as
// attachments, and a report that the Ant schema takes whatever bytes a file name holds.
TEST(Scenarios, TheJunitReportIsOneCiServersRead) {
    std::string dir = new_dir();
    Result golden = flipsim_test::run_flipsim(dir, "demo --headless -e 'screenshot first.png'");
    ASSERT_EQ(golden.status, 0) << golden.err;
    // The golden shows the screen before any key, so one "key ok" gives a mismatch and with it the
    // two pictures to attach.
    write(dir + "/shot.scenario", "app demo\nkey ok\nexpect screenshot first.png\n");
    write(dir + "/unknown.scenario", "app nope\nkey ok\n");
    write(dir + "/bad_line.scenario", "app demo\nkey sideways\n");
    write(dir + "/slow.scenario", "app demo\noptions --timeout 100\nwait 500\n");
    // 0xe9 followed by 0x01 is not valid UTF-8, and XML 1.0 does not allow the character 0x01 at
    // all. The report must spell both out as the text \xe9 and \x01.
    write(dir + "/caf\xe9\x01.scenario", "app demo\nkey ok\n");
    Result r = flipsim_test::run_flipsim(dir, "test -j 3 --junit report.xml .");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    std::string xml = read_file(dir + "/report.xml");
    EXPECT_EQ(test_support::junit_schema_errors(dir + "/report.xml"), "") << xml;
    // Four scenarios name the app demo: shot fails, bad_line and slow are errors, and the one with
    // the odd name passes. The unknown app gets a suite of its own with one error.
    EXPECT_TRUE(
        std::regex_search(xml, std::regex("<testsuite name=\"demo\" tests=\"4\" "
                                          "failures=\"1\" errors=\"2\" time=\"[0-9.]+\" "
                                          "timestamp=\"20[0-9-]+T[0-9:]+\" hostname=\"[^\"]+\">")))
        << xml;
    EXPECT_TRUE(contains(xml, "<testsuite name=\"nope\" tests=\"1\" failures=\"0\" errors=\"1\""))
        << xml;
    EXPECT_TRUE(contains(xml, "<testcase classname=\"demo.caf\\xe9\\x01\" name=\"host\"")) << xml;
    EXPECT_TRUE(contains(xml, "classname=\"demo.bad_line\" name=\"host\" time=\"")) << xml;
    // A timeout counts as an error, while the mismatch of shot below counts as a failure: one
    // could not finish, the other gave an answer that was not wanted.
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
    // The script mixes waits, input and an expectation so that the recording can be checked for
    // what it keeps: the input and the time between, but not the expectation.
    Result rec = flipsim_test::run_flipsim(
        dir, "corvash --headless --uart-pacing off --storage card --log run.log --record rec.txt "
             "-e 'wait 50; uart \"one\\r\\n\"; wait 20; expect screen \"one\" within 500; "
             "key up; uart \"two\"; wait 30; key back'");
    ASSERT_EQ(rec.status, 0) << rec.err;
    std::string script = read_file(dir + "/rec.txt");
    // Four backslashes in the literal are two in the pattern and one in the file, so "\r\n" is
    // recorded as \x0d\x0a. The wait of 20 and the time the expectation took come out as one wait
    // before "key up", so its length is left open, and a last wait may or may not be there.
    EXPECT_TRUE(std::regex_search(
        script, std::regex("^# [^\n]*\napp corvash\noptions --uart-pacing off --timeout [0-9]+ *\n"
                           "wait 50\nuart \"one\\\\x0d\\\\x0a\"\nwait [0-9]+\nkey up\nuart "
                           "\"two\"\nwait 30\nkey back\n(wait [0-9]+\n)?# the app returned 0;")))
        << script;
    std::string capture = read_file(dir + "/card/apps_data/corvash/corvash_data.csv");
    EXPECT_EQ(capture, "one\r\ntwo");

    // The replay gets a card folder of its own. On the recorded run's card the app would add to
    // the old capture file and the comparison would fail.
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
    // Both uart lines break the expectation by themselves, so one of them can go entirely and the
    // other can be cut down to a single byte.
    write(dir + "/capture.scenario", "app corvash\noptions --uart-pacing off\n"
                                     "uart \"\\x1b[1mhello\\r\\n\"\nwait 20\nkey up\n"
                                     "uart \"world\"\nwait 20\n"
                                     "expect file /data/corvash_data.csv \"\"\nkey back\n");
    Result r = flipsim_test::run_flipsim(dir, "test --shrink capture.scenario");
    // A scenario that was shrunk still counts as failed.
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("capture.scenario  host  shrunk to "
                                                    "capture.min  [0-9]+ runs")))
        << r.out;
    std::string min = read_file(dir + "/capture.min");
    // Which letter survives is left open. The waits, "key up" and "key back" must be gone, as the
    // failure does not need them, while the app and options lines stay.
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
    // These four files serve the single rows of the table and also the run over the whole folder
    // at the end, so a scenario added here changes the count checked there.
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
    // A script that can be read but is malformed gives 2. A command that cannot be carried out,
    // for an unknown app, a missing file or a bad option, gives 1.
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
        // Both streams are searched together, so a row fixes the wording but not whether it goes
        // to standard output or standard error.
        EXPECT_TRUE(contains(r.err + r.out, c.message)) << r.out << r.err;
    }
    // Every file of a folder is reported, the unreadable ones as failed.
    Result all = flipsim_test::run_flipsim(dir, "test .");
    // Run one by one these files give 1 or 2, but within a folder run each counts as failed and
    // the command exits with 7.
    EXPECT_EQ(all.status, 7);
    EXPECT_TRUE(contains(all.out, "\n0 passed, 4 failed in ")) << all.out;
}

} // namespace
