// --report DIR from the outside: a failing run's page names the failing line beside the frame
// it looked at, its golden and their difference, and draws the timeline; bytes from the device
// reach the page only as text; a report that cannot be written is refused before anything
// runs; flipsim test puts every run on one page that the JUnit report links to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

namespace fs = std::filesystem;
using flipsim_test::contains;
using test_support::read_file;

class ReportRun : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("flipsim-report"); }
    void TearDown() override { fs::remove_all(dir_); }

    flipsim_test::RunResult flipsim(const std::string& args) {
        return flipsim_test::run_flipsim(dir_, args);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string page(const std::string& folder = "rep") {
        return read_file(dir_ + "/" + folder + "/index.html");
    }

    std::string dir_;
};

bool has_id(const std::string& html, const std::string& id) {
    return contains(html, "id=\"" + id + "\"");
}

TEST_F(ReportRun, AFailingRunShowsTheLineTheFrameItsGoldenAndTheTimeline) {
    // The golden is the first frame; the key changes the screen, so the expectation fails.
    ASSERT_EQ(flipsim("demo --headless -e 'screenshot before.png'").status, 0);
    write("fails.scenario", "app demo\nscreenshot first.png\nkey ok\n"
                            "expect screenshot before.png within 200\nkey back\n");
    flipsim_test::RunResult r = flipsim("run fails.scenario --report rep");
    ASSERT_EQ(r.status, 7) << r.err;
    std::string html = page();
    for (const char* id : {"demo-fails-host", "demo-fails-host-failure", "demo-fails-host-frames",
                           "demo-fails-host-timeline", "demo-fails-host-frame-line-2",
                           "demo-fails-host-frame-line-4", "demo-fails-host-golden",
                           "demo-fails-host-diff", "demo-fails-host-frame-last"}) {
        EXPECT_TRUE(has_id(html, id)) << id;
    }
    std::smatch failure;
    ASSERT_TRUE(
        std::regex_search(html, failure, std::regex("id=\"demo-fails-host-failure\"[^]*?</div>")));
    EXPECT_TRUE(contains(failure.str(), "fails.scenario:4: expected the screen of before.png"));
    EXPECT_TRUE(contains(failure.str(), "expect screenshot before.png within 200"));
    EXPECT_TRUE(contains(html, "id=\"demo-fails-host-frame-line-4\" class=\"frame failing\""));
    // The timeline has the key, the script's lines and the frames, the raw trace is beside it.
    std::smatch timeline;
    ASSERT_TRUE(std::regex_search(html, timeline,
                                  std::regex("id=\"demo-fails-host-timeline\"[^]*?</svg>")));
    EXPECT_TRUE(contains(timeline.str(), ">ok</text>"));
    EXPECT_TRUE(contains(timeline.str(), "3 key ok"));
    EXPECT_TRUE(contains(timeline.str(), "href=\"#demo-fails-host-frame-line-4\""));
    EXPECT_TRUE(contains(read_file(dir_ + "/rep/demo-fails-host.vcd"), "$var wire 1"));
    // Nothing of the run's own temporary files is left in the folder.
    for (const auto& entry : fs::directory_iterator(dir_ + "/rep")) {
        EXPECT_FALSE(contains(entry.path().string(), ".part")) << entry.path();
    }
}

// A value-change dump's changes as (time, change) in order, those at one time sorted: two dumps
// of the same wires agree on these whatever order they wrote simultaneous changes in.
std::vector<std::pair<long, std::string>> changes(const std::string& vcd) {
    std::vector<std::pair<long, std::string>> out;
    std::istringstream lines(vcd.substr(vcd.find("$enddefinitions")));
    long time = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#') {
            time = std::stol(line.substr(1));
        } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1')) {
            out.push_back({time, line});
        }
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

TEST_F(ReportRun, TheRawTraceBesideThePageIsWhatTraceWrites) {
    // The console's lines at its own rate, then the app's echo at 115200 baud.
    flipsim_test::RunResult r = flipsim("corvash --headless --trace t.vcd --report rep -e "
                                        "'uart \"abc\\r\\n\"; wait 50; key back; wait 50'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<long, std::string>> traced = changes(read_file(dir_ + "/t.vcd"));
    EXPECT_GT(traced.size(), 100u);
    EXPECT_EQ(changes(read_file(dir_ + "/rep/corvash-run-host.vcd")), traced);
}

TEST_F(ReportRun, BytesFromTheDeviceReachThePageOnlyAsText) {
    const std::string hostile =
        "<script>alert(1)</script> \\\"q\\\" 's' & \\xff\\xfe\\x01 ok\\r\\n";
    write("x<b>&'.txt", "uart \"" + hostile +
                            "\"\nexpect uart \"ok\" within 1000\n"
                            "expect log \"</pre><script>\"\n");
    flipsim_test::RunResult r = flipsim("corvash --headless --report rep --script \"x<b>&'.txt\"");
    ASSERT_EQ(r.status, 7) << r.err;
    std::string html = page();
    ASSERT_TRUE(has_id(html, "corvash-x-b----host")) << html.substr(0, 2000);
    // The page is plain ASCII text with line breaks: no byte can start markup of its own or be
    // read as another encoding.
    for (char c : html) {
        auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f)) << int(byte);
    }
    std::string lower = html;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(contains(lower, "<script"));
    EXPECT_FALSE(contains(html, "<b>"));
    EXPECT_FALSE(contains(html, "</pre><"));
    // What the UART carried, on the timeline and in the capture file, and the failure's quote.
    EXPECT_TRUE(contains(html, "&lt;script&gt;alert(1)&lt;/script&gt; &quot;q&quot; &#39;s&#39; "
                               "&amp; \\xff\\xfe\\x01 ok\\r\\n"));
    std::smatch files;
    ASSERT_TRUE(
        std::regex_search(html, files, std::regex("id=\"corvash-x-b----host-files\"[^]*?</div>")));
    EXPECT_TRUE(contains(files.str(), "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(contains(html, "expected log &quot;&lt;/pre&gt;&lt;script&gt;&quot;"));
}

TEST_F(ReportRun, AHaltedRunsPageSaysWhyTheDeviceHalted) {
    // A package that passes a null queue to the firmware: the device halts on a fault.
    flipsim_test::RunResult r =
        flipsim(std::string(HOSTILE_DIR) + "/null_queue.fap --headless --report rep -e 'wait 500'");
    ASSERT_EQ(r.status, 3) << r.err;
    std::smatch failure;
    std::string html = page();
    ASSERT_TRUE(std::regex_search(html, failure,
                                  std::regex("id=\"null_queue-run-package-failure\"[^]*?</div>")))
        << html.substr(0, 3000);
    EXPECT_TRUE(contains(failure.str(), "device halted: fault in thread &quot;null_queue&quot;"))
        << failure.str();
    EXPECT_TRUE(contains(html, "(exit 3, "));
}

TEST_F(ReportRun, AReportThatCannotBeWrittenIsRefusedBeforeTheRun) {
    write("taken", "mine");
    write("ok.scenario", "app demo\nkey back\n");
    struct Case {
        const char* args;
        int status;
        const char* message;
        const char* absent; // what the refusal must not have made
    };
    const Case cases[] = {
        {"demo --headless --report taken -e 'key back'", 1, "--report: 'taken' is not a folder",
         nullptr},
        {"demo --headless --report none/rep -e 'key back'", 1, "no folder 'none'", "none"},
        {"demo --report rep -e 'key back'", 1, "--report writes a headless run's page", "rep"},
        {"demo --headless --report rep -e 'bogus'", 2, "bogus", "rep"},
        {"test --report taken ok.scenario", 1, "--report: 'taken' is not a folder", nullptr},
        {"test --report none/rep ok.scenario", 1, "no folder 'none'", "none"},
    };
    for (const Case& c : cases) {
        flipsim_test::RunResult r = flipsim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(contains(r.err, c.message)) << c.args << ": " << r.err;
        EXPECT_EQ(read_file(dir_ + "/taken"), "mine") << c.args;
        if (c.absent != nullptr) {
            EXPECT_FALSE(fs::exists(dir_ + "/" + c.absent)) << c.args;
        }
    }
}

TEST_F(ReportRun, TheSuitePageHoldsEveryRunAndTheJUnitReportLinksIt) {
    write("pass.scenario", "app demo\nkey ok\nexpect screen \"keys 1\" within 200\n");
    write("fail.scenario", "app demo\nkey ok\nexpect screen \"keys 9\"\n");
    flipsim_test::RunResult r = flipsim("test --report rep --junit j.xml .");
    ASSERT_EQ(r.status, 7) << r.out << r.err;
    std::string html = page();
    for (const char* id : {"demo-pass-host", "demo-pass-host-frames", "demo-pass-host-timeline",
                           "demo-fail-host", "demo-fail-host-failure", "summary"}) {
        EXPECT_TRUE(has_id(html, id)) << id;
    }
    EXPECT_FALSE(has_id(html, "demo-pass-host-failure"));
    EXPECT_TRUE(contains(html, "1 passed, 1 failed"));
    std::string summary = read_file(dir_ + "/rep/summary.html");
    EXPECT_TRUE(contains(summary, "href=\"index.html#demo-fail-host\""));
    EXPECT_TRUE(contains(summary, "fail.scenario:3: expected screen"));
    // The runs' files moved into the folder; each testcase names the page.
    EXPECT_TRUE(fs::exists(dir_ + "/rep/demo-pass-host.vcd"));
    EXPECT_TRUE(fs::exists(dir_ + "/rep/demo-fail-host.vcd"));
    std::string junit = read_file(dir_ + "/j.xml");
    std::string attachment = "[[ATTACHMENT|" + dir_ + "/rep/index.html]]\n";
    size_t count = 0;
    for (size_t at = junit.find(attachment); at != std::string::npos;
         at = junit.find(attachment, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << junit;
}

} // namespace
