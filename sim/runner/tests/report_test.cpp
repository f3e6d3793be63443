// The HTML report's pieces on their own: what comes from the device is escaped into text that
// cannot be markup, ids and base64 are what links and images need, the duty plot says what the
// pins carried, the drawings stay small for a long busy run, and the two builds' first
// divergence is found where the page marks it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "sim/runner/report_data.h"
#include "sim/runner/report_html.h"
#include "sim/runner/report_suite.h"
#include "sim/runner/report_timeline.h"
#include "tests/support/files.h"

namespace {

using namespace sim::report;

TEST(Report, DeviceBytesBecomeTextThatCannotBeMarkup) {
    struct Case {
        std::string bytes;
        std::string html;
    };
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"quoted\" 'single' & amp", "&quot;quoted&quot; &#39;single&#39; &amp; amp"},
        {std::string("bad \xff\xfe utf-8 \xc3", 14), "bad \\xff\\xfe utf-8 \\xc3"},
        {std::string("nul \0 bell \x07 esc \x1b[2J del \x7f", 27),
         "nul \\x00 bell \\x07 esc \\x1b[2J del \\x7f"},
        {"line\r\nnext\ttab \\ slash", "line\\r\\nnext\\ttab \\\\ slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(html_bytes(c.bytes), c.html) << c.html;
    }
    // The runner's own messages already carry their escapes: a backslash stays one.
    EXPECT_EQ(html_text("expected uart \"\\x1b<\", got \xff"),
              "expected uart &quot;\\x1b&lt;&quot;, got \\xff");
    EXPECT_EQ(html_bytes("0123456789", 4), "0123...");
}

TEST(Report, Base64AndLinksAreWhatBrowsersRead) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\x00", 2), "/wA="},
    };
    for (const auto& [bytes, encoded] : vectors) {
        EXPECT_EQ(base64(bytes), encoded);
    }
    EXPECT_EQ(href("x.card/apps_data/a b<\"'>&\xff.csv"),
              "x.card/apps_data/a%20b%3C%22%27%3E%26%FF.csv");
}

TEST(Report, SectionIdsKeepLettersDigitsAndUnderscores) {
    EXPECT_EQ(section_id("corvash", "capture", "host"), "corvash-capture-host");
    EXPECT_EQ(section_id("corvash", "wrap_scroll", "package"), "corvash-wrap_scroll-package");
    EXPECT_EQ(section_id("vellano", "a b.c<x>\"", "host"), "vellano-a-b-c-x---host");
}

// A pin carrying duty % at period_ns for ms.
void pwm(Record& record, int pin, double duty, uint64_t period_ns, uint64_t ms) {
    auto high_ns = static_cast<uint64_t>(static_cast<double>(period_ns) * duty / 100);
    for (uint64_t t = 0; t < ms * 1'000'000; t += period_ns) {
        record.pins[pin].push_back({t, true});
        record.pins[pin].push_back({t + high_ns, false});
    }
}

// The y of every point of the pin's polyline.
std::vector<double> plotted(const std::string& svg, int pin) {
    std::smatch match;
    std::regex line("class=\"duty pin" + std::to_string(pin) + "\" points=\"([^\"]*)\"");
    std::vector<double> ys;
    if (!std::regex_search(svg, match, line)) {
        return ys;
    }
    std::string points = match[1];
    std::regex point("[0-9.]+,([0-9.]+)");
    for (auto it = std::sregex_iterator(points.begin(), points.end(), point);
         it != std::sregex_iterator(); ++it) {
        ys.push_back(std::stod((*it)[1]));
    }
    return ys;
}

TEST(Report, TheDutyPlotShowsWhatEachPinCarried) {
    Record record;
    record.app = "vellano";
    record.end_ns = 1'000'000'000;
    pwm(record, 1, 25, 10'000'000, 1000); // C1: 25 %, 10 ms
    pwm(record, 0, 80, 4'000'000, 1000);  // C0: 80 %, 4 ms
    std::string svg = duty_svg(record);
    // The plot is 100 px high from y 10: 25 % at 85, 80 % at 30.
    for (auto [pin, y] : {std::pair{1, 85.0}, std::pair{0, 30.0}}) {
        std::vector<double> ys = plotted(svg, pin);
        ASSERT_GT(ys.size(), 90u) << "pin " << pin;
        for (double value : ys) {
            EXPECT_NEAR(value, y, 0.1) << "pin " << pin;
        }
    }
    EXPECT_EQ(duty_svg(Record{}), "");
}

TEST(Report, ALongBusyRunDrawsInAFewHundredKilobytes) {
    // 60 s of 100 Hz on both pins and a saturated 115200 baud line both ways.
    Record record;
    record.end_ns = 60'000'000'000;
    pwm(record, 1, 47, 10'000'000, 60'000);
    pwm(record, 0, 53, 10'000'000, 60'000);
    for (uint64_t t = 0; t < record.end_ns; t += 86'806) {
        auto byte = static_cast<uint8_t>('a' + t % 26);
        record.rx.push_back({t, byte, 115200});
        record.tx.push_back({t + 10, byte, 115200});
    }
    for (int i = 0; i < 600; ++i) {
        record.log.push_back({static_cast<uint64_t>(i) * 100'000'000, "[I][app] line"});
    }
    std::string timeline = timeline_svg(record, "x");
    std::string duty = duty_svg(record);
    EXPECT_LT(timeline.size(), 600'000u);
    EXPECT_LT(duty.size(), 300'000u);
    // Every byte is in the drawing's text, summarised, never dropped from the wire rows.
    EXPECT_NE(timeline.find("class=\"busy\""), std::string::npos);
}

TEST(Report, TheFirstDivergenceIsWhereThePageMarksIt) {
    sim::Transcript host;
    host.frames = {{1, 3, {"a"}}, {2, 7, {"b"}}, {3, 0, {"c"}}};
    host.log = {"one", "two"};
    struct Case {
        const char* name;
        void (*plant)(sim::Transcript&);
        int frame;
        size_t log;
    };
    const Case cases[] = {
        {"same", [](sim::Transcript&) {}, -1, 0},
        {"frame of line 7", [](sim::Transcript& t) { t.frames[1].calls = {"B"}; }, 7, 0},
        {"last frame", [](sim::Transcript& t) { t.frames[2].calls.push_back("d"); }, 0, 0},
        {"second log line", [](sim::Transcript& t) { t.log[1] = "2"; }, -1, 2},
        {"a log line more", [](sim::Transcript& t) { t.log.push_back("three"); }, -1, 3},
        {"uart only", [](sim::Transcript& t) { t.uart = "x"; }, -1, 0},
    };
    for (const Case& c : cases) {
        sim::Transcript package = host;
        c.plant(package);
        SuiteEntry entry;
        divergence(host, package, entry);
        EXPECT_EQ(entry.divergent_frame, c.frame) << c.name;
        EXPECT_EQ(entry.divergent_log, c.log) << c.name;
    }
}

TEST(Report, TheSuitePageMarksTheDivergenceInBothBuilds) {
    std::string dir = test_support::make_temp_dir("flipsim-report-suite");
    SuiteEntry entry;
    entry.file = "scenarios/numbers.scenario";
    entry.app = "vellano";
    entry.compared = true;
    entry.difference = "frame 2 (line 7): host draws \"0.000\", package draws \"<0.00>\"";
    entry.divergent_frame = 7;
    for (const char* build : {"host", "package"}) {
        std::string id = section_id("vellano", "numbers", build);
        entry.runs.push_back(
            {entry.file, "vellano", build, true, 0.5, "", "<section id=\"" + id + "\"></section>"});
    }
    ASSERT_EQ(write_suite(dir, {entry}), "");
    std::string page = test_support::read_file(dir + "/index.html");
    std::filesystem::remove_all(dir);
    EXPECT_NE(page.find("#vellano-numbers-host-frame-line-7, #vellano-numbers-package-frame-line-7 "
                        "{ outline"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"#vellano-numbers-package-frame-line-7\">package</a>"),
              std::string::npos);
    EXPECT_NE(page.find("package draws &quot;&lt;0.00&gt;&quot;"), std::string::npos);
    // Side by side: both sections in one pair, host first.
    size_t pair = page.find("<div class=\"pair\">");
    size_t host = page.find("id=\"vellano-numbers-host\"");
    size_t package = page.find("id=\"vellano-numbers-package\"");
    EXPECT_TRUE(pair != std::string::npos && pair < host && host < package) << page;
}

} // namespace
