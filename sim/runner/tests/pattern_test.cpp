// The expectations' patterns: where they match in raw bytes, their compile errors, a search of
// a megabyte of UART bytes (which a recursive matcher cannot do on a thread's stack), and the
// match limit that ends a pattern that backtracks without end.
#include "sim/runner/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Pattern, FindsTheFirstMatchFromTheOffsetGiven) {
    struct Case {
        const char* pattern;
        std::string subject;
        size_t from;
        bool found;
        size_t start;
        size_t end;
    };
    const Case cases[] = {
        {"ok", "not ok", 0, true, 4, 6},
        {"^ok", "not ok", 0, false, 0, 0},
        {"[0-9]+\\.[0-9]{3}", "x 47.000 y", 0, true, 2, 8},
        {"a", "a-a", 1, true, 2, 3},
        {"a", "a-a", 3, false, 0, 0},
        {"\\x1b\\[[0-9;]*m", std::string("\x1b[31mRed", 8), 0, true, 0, 5},
        {"\\x00\\xff", std::string("ab\0\xff", 4), 0, true, 2, 4}, // bytes, not UTF-8
        {"(?i)hello", "say HeLLo", 0, true, 4, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        sim::Pattern pattern;
        ASSERT_EQ(pattern.compile(c.pattern), "");
        size_t start = 0;
        size_t end = 0;
        sim::Pattern::Result result = pattern.search(c.subject, c.from, start, end);
        EXPECT_EQ(result == sim::Pattern::Result::found, c.found);
        if (c.found) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
        }
    }
}

TEST(Pattern, ACompileErrorSaysWhereItLies) {
    sim::Pattern pattern;
    std::string error = pattern.compile("ab(c");
    EXPECT_NE(error.find("missing closing parenthesis"), std::string::npos) << error;
    EXPECT_NE(error.find(" at offset 4"), std::string::npos) << error;
    EXPECT_NE(pattern.compile("a{2,1}"), "");
}

TEST(Pattern, AMegabyteOfUartBytesIsSearchedWhole) {
    std::string stream(1 << 20, 'a');
    for (size_t i = 0; i < stream.size(); i += 80) {
        stream[i] = '\n';
    }
    stream += "READY\r\n";
    sim::Pattern pattern;
    ASSERT_EQ(pattern.compile("\\n[a\\n]*READY\\r\\n$"), "");
    size_t start = 0;
    size_t end = 0;
    ASSERT_EQ(pattern.search(stream, 0, start, end), sim::Pattern::Result::found);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, stream.size());
    ASSERT_EQ(pattern.compile("(?m)^a*$"), "");
    ASSERT_EQ(pattern.search(stream, 1, start, end), sim::Pattern::Result::found);
    EXPECT_EQ(end, 80u);
}

// Nested repeats that backtrack without end, and a group repeated once a byte over a megabyte
// (a backtracking frame each): both end at a limit, with no answer either way.
TEST(Pattern, WhatOutgrowsTheLimitsEndsThere) {
    struct Case {
        const char* pattern;
        std::string subject;
    };
    const Case cases[] = {
        {"(a+)+(b|c)", std::string(40, 'a')},
        {"(a|b)*c", std::string(1 << 20, 'a') + "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        sim::Pattern pattern;
        ASSERT_EQ(pattern.compile(c.pattern), "");
        size_t start = 0;
        size_t end = 0;
        EXPECT_EQ(pattern.search(c.subject, 0, start, end), sim::Pattern::Result::limit);
    }
}

} // namespace
