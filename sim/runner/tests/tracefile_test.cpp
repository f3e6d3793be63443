// Tracefile sums: the counts of each test name, source and line added over the tracefiles, and a
// tracefile that is not one refused by its line.
#include "sim/runner/tracefile.h"

#include <gtest/gtest.h>

namespace {

TEST(Tracefile, CountsAreSummedByTestNameSourceAndLine) {
    sim::Tracefile sum;
    ASSERT_EQ(sim::tracefile_add("TN:vellano\nSF:/p/a.cpp\nDA:3,2\nDA:4,0\nLF:2\nLH:1\n"
                                 "end_of_record\nTN:corvash\nSF:/p/b.cpp\nDA:1,1\nend_of_record\n",
                                 sum),
              "");
    ASSERT_EQ(sim::tracefile_add("TN:vellano\nSF:/p/a.cpp\nDA:3,5\nDA:7,1\nend_of_record\n", sum),
              "");
    // LF and LH are counted afresh from the summed lines: three found, two of them hit. Records
    // come out ordered by test name, so corvash precedes vellano although it was read later.
    EXPECT_EQ(sim::tracefile_text(sum),
              "TN:corvash\nSF:/p/b.cpp\nDA:1,1\nLF:1\nLH:1\nend_of_record\n"
              "TN:vellano\nSF:/p/a.cpp\nDA:3,7\nDA:4,0\nDA:7,1\nLF:3\nLH:2\nend_of_record\n");
}

TEST(Tracefile, WhatIsNotATracefileIsRefusedByItsLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A DA line needs an SF before it, a line number from 1 and a count that is not negative.
    // Other record kinds, such as BRDA, are refused rather than skipped.
    const Case cases[] = {
        {"TN:x\nDA:1,1\n", "line 2: expected DA:LINE,COUNT in a record"},
        {"SF:/a\nDA:1\n", "line 2: expected DA:LINE,COUNT in a record"},
        {"SF:/a\nDA:0,1\n", "line 2: expected DA:LINE,COUNT in a record"},
        {"SF:/a\nDA:1,-1\n", "line 2: expected DA:LINE,COUNT in a record"},
        {"SF:/a\nBRDA:1,0,0,1\n", "line 2: unexpected record 'BRDA:1,0,0,1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Tracefile sum;
        EXPECT_EQ(sim::tracefile_add(c.text, sum), c.error);
    }
}

} // namespace
