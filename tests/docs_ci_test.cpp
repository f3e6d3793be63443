// The CI jobs in docs/guide/ci.md: every make and flipsim command in its yaml blocks is one the
// Makefile (make -n) and flipsim (its options read, then a scenario path that is not there)
// accept, and the check itself turns down a target or an option that does not exist.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace {

struct Output {
    int status = -1;
    std::string text;
};

Output shell(const std::string& command) {
    Output out;
    if (std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r"); pipe != nullptr) {
        char chunk[512];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            out.text.append(chunk, got);
        }
        int raw = ::pclose(pipe);
        out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

// The commands of the yaml blocks: a list item or a `run:` step, from `make` or
// `build/host/flipsim` on.
std::vector<std::vector<std::string>> yaml_commands(const std::string& markdown) {
    std::vector<std::vector<std::string>> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            inside = !inside && line == "```yaml";
            if (inside) {
                blocks.emplace_back();
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        size_t at = line.find_first_not_of(" -");
        if (at == std::string::npos) {
            continue;
        }
        std::string text = line.substr(at);
        if (text.rfind("run: ", 0) == 0) {
            text = text.substr(5);
        }
        if (text.rfind("make ", 0) == 0 || text.rfind("build/host/flipsim ", 0) == 0) {
            blocks.back().push_back(text);
        }
    }
    return blocks;
}

// "" when the project accepts the command, else why not.
std::string check_command(const std::string& command) {
    if (command.rfind("make ", 0) == 0) {
        Output out = shell("make -n -C '" PROJECT_DIR "' " + command.substr(5));
        return out.status == 0 ? "" : out.text;
    }
    std::istringstream words(command.substr(std::string("build/host/flipsim ").size()));
    std::string args;
    for (std::string word; words >> word;) {
        args += " '" + word + "'";
    }
    // The options are read before the scenarios are looked for: a path that is not there
    // stops it at once, with nothing run or written. It lies in a folder of the test's own, so
    // that an option that took it as its value could only write there.
    std::string dir = test_support::make_temp_dir("docs-ci");
    const std::string absent = dir + "/absent";
    Output out = shell("cd '" PROJECT_DIR "' && '" FLIPSIM_PATH "'" + args + " '" + absent + "'");
    bool accepted = out.status == 1 && out.text.find("no scenario file or folder '" + absent +
                                                     "'") != std::string::npos;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return accepted ? "" : out.text;
}

TEST(DocsCi, EveryCommandInTheYamlBlocksIsAccepted) {
    std::string markdown = test_support::read_file(PROJECT_DIR "/docs/guide/ci.md");
    std::vector<std::vector<std::string>> blocks = yaml_commands(markdown);
    ASSERT_EQ(blocks.size(), 2u) << "a GitHub Actions and a GitLab CI job";
    for (const std::vector<std::string>& commands : blocks) {
        bool junit = false;
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            EXPECT_EQ(check_command(command), "");
            junit = junit || (command.find("flipsim test --both --junit ") != std::string::npos);
        }
        EXPECT_TRUE(junit) << "each job runs flipsim test --both --junit";
    }
}

TEST(DocsCi, TheCheckTurnsDownWhatTheProjectDoesNot) {
    const char* const commands[] = {
        "make no-such-target",
        "build/host/flipsim test --no-such-option vellano/scenarios",
        "build/host/flipsim test -j 0 vellano/scenarios",
        "build/host/flipsim nope --headless",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(check_command(command), "");
    }
}

} // namespace
