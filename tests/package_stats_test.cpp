// The guest instruction counts that docs/reference/packages.md gives are what --stats
// measures: each package runs the scenario the page gives, and every load-independent figure of
// its table (one call's min and max, whole entry functions, the input callbacks' calls) must
// equal what the run wrote.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

struct Figures {
    std::string calls; // as the page gives it ("12", "about 410")
    std::string min;
    std::string max;
};

// The page's rows: "| vellano.fap | `input_callback` | 12 | 21 | 21 | 21 |".
std::map<std::string, Figures> page_table() {
    std::string page = test_support::read_file(PACKAGES_DOC);
    std::map<std::string, Figures> rows;
    std::regex row(R"(\| \w+\.fap \| `(\w+)`[^|]* \| ([^|]*) \| ([^|]*) \| [^|]* \| ([^|]*) \|)");
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) {
        rows[(*it)[1]] = {(*it)[2], (*it)[3], (*it)[4]};
    }
    return rows;
}

// What --stats wrote for one function: calls, min and max.
Figures measured(const std::string& json, const std::string& function) {
    std::smatch m;
    std::regex entry("\"" + function +
                     R"(": \{"calls": (\d+), "instructions": \{"min": (\d+), "mean": [0-9.]+, )"
                     R"("max": (\d+)\}\})");
    if (!std::regex_search(json, m, entry)) {
        return {"<absent>", "", ""};
    }
    return {m[1], m[2], m[3]};
}

struct Scenario {
    const char* name;
    std::string app;
    std::string script;
    // The rows whose figures hold on any machine; calls only where they do too.
    std::vector<std::pair<std::string, bool>> functions;
};

// A failure names the scenario, not its bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

class PackageStats : public ::testing::TestWithParam<Scenario> {};

TEST_P(PackageStats, EqualTheReadmeTable) {
    const Scenario& s = GetParam();
    std::string folder = test_support::make_temp_dir("package-stats");
    std::string command = "build/host/flipsim " + s.app + " --headless --fap dist/" + s.app +
                          ".fap --stats " + s.app + ".json \\\n    -e '" + s.script + "'";
    std::string page = test_support::read_file(PACKAGES_DOC);
    ASSERT_NE(page.find(command), std::string::npos)
        << "docs/reference/packages.md gives another command for this table:\n"
        << command;
    flipsim_test::RunResult run = flipsim_test::run_flipsim(
        folder, s.app + " --headless --fap '" + FAP_DIR + "/" + s.app + ".fap' --stats stats.json" +
                    " -e '" + s.script + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    std::string json = test_support::read_file(folder + "/stats.json");
    std::map<std::string, Figures> table = page_table();
    for (const auto& [function, calls_hold] : s.functions) {
        SCOPED_TRACE(function);
        ASSERT_EQ(table.count(function), 1u) << "no row in docs/reference/packages.md";
        Figures want = table[function];
        Figures got = measured(json, function);
        EXPECT_EQ(got.min, want.min) << json;
        EXPECT_EQ(got.max, want.max) << json;
        if (calls_hold) {
            EXPECT_EQ(got.calls, want.calls) << json;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, PackageStats,
    ::testing::Values(
        Scenario{"Vellano",
                 "vellano",
                 "pwm C1 47; pwm C0 53; wait 1000; key ok; key ok; key ok; key back",
                 {{"vellano_app", true},
                  {"pulse_callback", false},
                  {"render_callback", false},
                  {"input_callback", true}}},
        Scenario{
            "Corvash",
            "corvash",
            "uart \"Hello \\x1b[1mbold\\x1b[0m world\\r\\nline two \\x1b[32mgreen\\x1b[0m, "
            "\\x1b[2Kcleared\\r\\nnoise \\x01\\x02 and then the end\\r\\n\"; wait 200; key ok; "
            "key back",
            {{"corvash_app", true},
             {"uart_echo_on_irq_cb", true},
             {"uart_echo_view_draw_callback", false},
             {"uart_echo_view_input_callback", true},
             {"uart_echo_exit", true}}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
