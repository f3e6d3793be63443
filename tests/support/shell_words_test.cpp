// The test harness's word splitter against the shell itself: where it gives words, they are the
// words sh hands a command for the same line; what needs more than splitting is left to sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/shell_words.h"

namespace {

using Words = std::vector<std::string>;

// The arguments sh gives printf for line, each ended by a NUL.
Words shell_split(const std::string& line) {
    std::string command = "printf '%s\\0' " + line;
    Words words;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {"<popen failed>"};
    }
    std::string word;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(c);
        }
    }
    ::pclose(pipe);
    return words;
}

TEST(ShellWords, QuotedLinesSplitAsTheShellSplitsThem) {
    const char* lines[] = {
        "demo --headless",
        "  demo\t--pwm C0=50  ",
        "demo -e 'uart \"hi\\r\"; key back'",
        "corvash --fap '/tmp/a b/corvash.fap' -e 'wait 10'",
        "'/tmp/q'\\'';touch x;'\\''q.fap' --headless",
        "demo -e \"key ok; uart \\\"x\\\" \\\\ \\n\"",
        "a\\ b c\\'d \"\"",
        "-e 'expect screen /^t=[0-9]+$/ within 50'",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::optional<Words> words = test_support::plain_shell_words(line);
        ASSERT_TRUE(words.has_value());
        EXPECT_EQ(*words, shell_split(line));
    }
}

TEST(ShellWords, WhatNeedsMoreOfTheShellIsLeftToIt) {
    const char* lines[] = {
        "demo </dev/null",     "demo --headless -e \"$(printf '\\033[2J')\"",
        "demo -e \"$HOME\"",   "demo `true`",
        "demo *.scenario",     "demo ~/x",
        "demo; rm x",          "demo | cat",
        "demo # comment",      "demo 'unterminated",
        "demo \"unterminated", "demo trailing\\",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(test_support::plain_shell_words(line).has_value());
    }
}

} // namespace
