// Comparing two runs' transcripts: the first difference in the order frames, UART bytes, log
// lines, audit, status, worded so that it says where and what each build showed; and a
// transcript written by one run reads back as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/runner/scenario_runs.h"
#include "sim/runner/transcript.h"
#include "tests/support/files.h"

namespace {

sim::Transcript base() {
    sim::Transcript t;
    t.frames = {
        {1, 3, {"set_font 0", "draw_str 0 7 \"Vellano\""}},
        {3,
         5,
         {"set_font 0", "draw_str_aligned 30 55 0 2 \"52.171  48.911\"", "draw_circle 96 48 2"}},
        {4, 0, {"clear"}}};
    t.uart = "hello\r\n";
    t.log = {"[I][app] one", "[I][app] two"};
    t.status = 0;
    return t;
}

TEST(Transcript, TheFirstDifferenceIsNamedWithWhatEachBuildShowed) {
    struct Case {
        const char* name;
        void (*plant)(sim::Transcript&);
        const char* difference;
    };
    const Case cases[] = {
        {"same", [](sim::Transcript&) {}, ""},
        {"drawn string",
         [](sim::Transcript& t) {
             t.frames[1].calls[1] = "draw_str_aligned 30 55 0 2 \"52.170  48.911\"";
             t.uart = "other"; // later differences are not the first
         },
         "frame 3 (line 5): host draws \"52.171  48.911\", package draws \"52.170  48.911\""},
        {"other call", [](sim::Transcript& t) { t.frames[1].calls[2] = "draw_circle 95 48 2"; },
         "frame 3 (line 5): host calls draw_circle 96 48 2, package calls draw_circle 95 48 2"},
        {"extra call", [](sim::Transcript& t) { t.frames[2].calls.push_back("draw_box 0 0 1 1"); },
         "frame 4 (the last): package also calls draw_box 0 0 1 1"},
        {"fewer frames", [](sim::Transcript& t) { t.frames.pop_back(); },
         "the host build's run looked at 3 frames, the package's at 2"},
        {"uart", [](sim::Transcript& t) { t.uart = "help\r\n"; },
         "UART 0 byte 3: host sends \"hello\\r\\n\", package sends \"help\\r\\n\""},
        {"log line", [](sim::Transcript& t) { t.log[1] = "[I][app] 2"; },
         "log line 2: host logs \"[I][app] two\", package logs \"[I][app] 2\""},
        {"extra log line", [](sim::Transcript& t) { t.log.push_back("[E][app] three"); },
         "log line 3: package also logs \"[E][app] three\""},
        {"audit", [](sim::Transcript& t) { t.leaks = {"block of 12 bytes"}; },
         "audit: host clean, package block of 12 bytes"},
        {"status", [](sim::Transcript& t) { t.status = 5; }, "exit status: host 0, package 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Transcript package = base();
        c.plant(package);
        EXPECT_EQ(sim::transcript_difference(base(), package), c.difference);
    }
}

// A block's size follows the pointer width (24 bytes on the host are 12 in the package): the
// audits agree when the same things leaked, whatever their sizes.
TEST(Transcript, AuditsCompareWhatLeakedNotItsSize) {
    struct Case {
        std::vector<std::string> host;
        std::vector<std::string> package;
        const char* difference;
    };
    const Case cases[] = {
        {{"block of 24 bytes not freed"}, {"block of 12 bytes not freed"}, ""},
        {{"block of 24 bytes not freed", "record \"gui\" opened and not closed"},
         {"block of 12 bytes not freed", "record \"gui\" opened and not closed"},
         ""},
        {{"block of 24 bytes not freed"},
         {"block of 12 bytes not freed", "block of 8 bytes not freed"},
         "audit: host block of 24 bytes not freed, package block of 12 bytes not freed; block of "
         "8 bytes not freed"},
        {{"block of 24 bytes not freed"},
         {"record \"gui\" opened and not closed"},
         "audit: host block of 24 bytes not freed, package record \"gui\" opened and not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difference);
        sim::Transcript host = base();
        sim::Transcript package = base();
        host.leaks = c.host;
        package.leaks = c.package;
        EXPECT_EQ(sim::transcript_difference(host, package), c.difference);
    }
}

// The lines whose frame two builds' runs compare: those that look at the screen, negative
// screen expectations among them.
TEST(Transcript, TheLinesThatLookAtTheScreen) {
    struct Case {
        std::vector<std::string> words;
        bool looks;
    };
    const Case cases[] = {
        {{"frame"}, true},
        {{"expect", "screen", "x"}, true},
        {{"expect", "no", "screen", "x", "within", "100"}, true},
        {{"expect", "screenshot", "a.png"}, true},
        {{"expect", "no", "uart", "x"}, false},
        {{"expect", "uart", "x"}, false},
        {{"expect", "no"}, false},
        {{"key", "ok"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : c.words[0]);
        EXPECT_EQ(sim::looks_at_screen(c.words), c.looks);
    }
}

TEST(Transcript, AMissingOrBrokenFileIsAnError) {
    sim::Transcript t;
    EXPECT_NE(sim::transcript_read("/nonexistent/transcript", t), "");
    // A folder of its own: the test runs alone and in the whole binary at once.
    std::string path = test_support::make_temp_dir("flipsim-transcript") + "/broken";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("frame 1 0\n\"clear\"\nuart \"x\"\n", file); // a frame without its end
    std::fclose(file);
    EXPECT_EQ(sim::transcript_read(path, t), path + ":3: not a transcript line");
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// The card folders of two runs: the first file one run wrote and the other did not, or wrote
// otherwise.
TEST(Transcript, CardFoldersDifferByTheirFirstFile) {
    std::string root = test_support::make_temp_dir("flipsim-cards") + "/";
    struct Case {
        const char* name;
        const char* host_file;
        const char* package_file;
        const char* difference;
    };
    const Case cases[] = {
        {"same", "abc", "abc", ""},
        {"bytes", "abc", "abd",
         "file data.csv: host 3 bytes, package 3, first difference at "
         "offset 2"},
        {"host only", "abc", nullptr, "file data.csv: only the host build's run wrote it"},
        {"package only", nullptr, "abc", "file data.csv: only the package's run wrote it"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host = root + std::to_string(n) + "h";
        std::string package = root + std::to_string(n++) + "p";
        std::filesystem::create_directories(host);
        std::filesystem::create_directories(package);
        if (c.host_file != nullptr) {
            std::ofstream(host + "/data.csv") << c.host_file;
        }
        if (c.package_file != nullptr) {
            std::ofstream(package + "/data.csv") << c.package_file;
        }
        EXPECT_EQ(sim::folder_difference(host, package), c.difference);
    }
    std::filesystem::remove_all(root);
}

} // namespace
