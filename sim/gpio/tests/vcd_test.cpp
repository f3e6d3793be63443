// The VCD reader: timescales to device ticks, signals chosen by name, the value forms a dump
// may use, and one clear error naming file and line for each kind of bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/gpio/vcd.h"
#include "tests/support/files.h"

namespace {

using sim::gpio::PinSignals;
using sim::gpio::PinTraces;
using sim::gpio::Trace;

// Entries are indexed by pin number, so "C0" is entry 0 and "C1" entry 1, the same order in which
// the tests read traces[0] and traces[1].
const PinSignals DEFAULT{"C0", "C1"};

// C1 is declared first with id '!' and C0 second with id '"', the reverse of the pin order, so
// pairing signals with pins by position instead of by name would swap the traces. In the dumps
// built on this header "1!" raises C1 and a 1 followed by the double quote raises C0.
std::string header(const std::string& timescale) {
    return "$date today $end\n$version tool 1.0 $end\n$timescale " + timescale +
           " $end\n$scope module top $end\n$var wire 1 ! C1 $end\n$var wire 1 \" C0 $end\n"
           "$upscope $end\n$enddefinitions $end\n";
}

struct Scale {
    // Becomes the suffix of the generated test's name, so it has to be unique in the table and
    // free of spaces and punctuation.
    const char* name;
    const char* timescale;
    uint64_t time;  // a change of C1 at #time
    uint64_t ticks; // expected device ticks (64 MHz)
};

// A tick at 64 MHz lasts 15.625 ns and a fraction of a tick is dropped: 5 units of 10 ns are 50
// ns, or 3.2 ticks, which gives 3. The femtosecond row is exactly one tick, 15625000 fs.
const Scale scales[] = {
    {"OneMicrosecond", "1us", 10000, 640000}, {"SpacedUnit", "1 ns", 1000, 64},
    {"TenNanoseconds", "10ns", 5, 3},         {"HundredPicoseconds", "100ps", 15625, 100},
    {"OneMillisecond", "1ms", 10, 640000},    {"OneSecond", "1s", 2, 128000000},
    {"Femtoseconds", "1fs", 15625000, 1},     {"TenMilliseconds", "10 ms", 1, 640000},
};

class VcdTimescale : public ::testing::TestWithParam<Scale> {};

TEST_P(VcdTimescale, TimesBecomeDeviceTicks) {
    const Scale& s = GetParam();
    // C1 is set low at #0 first, so the change under test is a second entry whose tick depends on
    // the timescale.
    std::string text = header(s.timescale) + "#0\n0!\n#" + std::to_string(s.time) + "\n1!\n";
    PinTraces traces;
    ASSERT_EQ(sim::gpio::vcd_parse(text, "t.vcd", DEFAULT, traces), "");
    EXPECT_EQ(traces[1], (Trace{{0, false}, {s.ticks, true}}));
    // C0 is declared and mapped but gets no value, and that leaves its trace empty rather than
    // adding an initial low.
    EXPECT_TRUE(traces[0].empty());
}

INSTANTIATE_TEST_SUITE_P(Table, VcdTimescale, ::testing::ValuesIn(scales),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Vcd, ValueFormsAndBlocksAsDumpsWriteThem) {
    // One unit is 64 ticks here, so #10, #30 and #50 become 640, 1920 and 3200. The empty $dumpoff
    // block at #40 changes nothing: C1 is already low from the 'X' at #30 and rises again inside
    // the $dumpon block.
    std::string text = header("1us") + "$comment initial values $end\n"
                                       "#0\n$dumpvars\nx!\nz\"\n$end\n"
                                       "#10\n1!\nb1 \"\n"
                                       "#20\n1!\n" // a repeat is no change
                                       "#30\nX!\n" // unknown reads low
                                       "#40\n$dumpoff\n$end\n#50\n$dumpon\n1!\n$end\n";
    PinTraces traces;
    ASSERT_EQ(sim::gpio::vcd_parse(text, "f.vcd", DEFAULT, traces), "");
    EXPECT_EQ(traces[1], (Trace{{0, false}, {640, true}, {1920, false}, {3200, true}}));
    // C0 starts low from 'z' and rises through the vector form, where a blank separates the value
    // from the id.
    EXPECT_EQ(traces[0], (Trace{{0, false}, {640, true}}));
}

// A pin cannot show two levels within one tick (15.6 ns): the last change of the tick counts, and
// a pulse that ends in the tick it began leaves no trace. Traces stay rising and alternating.
TEST(Vcd, ChangesWithinOneTickAreOne) {
    // At 1 ns per unit #10 and #11 both fall in tick 0 (0.64 and 0.70) and #20 in tick 1 (1.28),
    // so the pulse on C1 between #10 and #11 vanishes. #1000 is tick 64, where C0 drops and
    // returns under the same time and so keeps its single entry.
    std::string text = header("1ns") + "#0\n0!\n1\"\n#10\n1!\n#11\n0!\n#20\n1!\n"
                                       "#1000\n0\"\n1\"\n";
    PinTraces traces;
    ASSERT_EQ(sim::gpio::vcd_parse(text, "g.vcd", DEFAULT, traces), "");
    EXPECT_EQ(traces[1], (Trace{{0, false}, {1, true}}));
    EXPECT_EQ(traces[0], (Trace{{0, true}}));
}

TEST(Vcd, SignalsAreChosenByNameOrFullName) {
    // The 8-bit bus and the real are declared and changed but not chosen for a pin, so their
    // widths must not cause an error. The "[0]" after yout is a separate word and is not part of
    // the name.
    std::string text = "$timescale 1us $end\n"
                       "$scope module board $end\n$scope module adxl $end\n"
                       "$var wire 1 a xout $end\n$var reg 1 b yout [0] $end\n"
                       "$var wire 8 c bus [7:0] $end\n$var real 64 d level $end\n"
                       "$upscope $end\n$upscope $end\n$enddefinitions $end\n"
                       "#0\n1a\n0b\nb10100101 c\nr1.5 d\n#5\n0a\n1b\n";
    PinTraces traces;
    // Pin C0 is given a full dotted name and C1 a bare reference name, so both ways of matching
    // are covered. #5 is 5 us, or 320 ticks.
    ASSERT_EQ(sim::gpio::vcd_parse(text, "f.vcd", PinSignals{"board.adxl.yout", "xout"}, traces),
              "");
    EXPECT_EQ(traces[1], (Trace{{0, true}, {320, false}}));
    EXPECT_EQ(traces[0], (Trace{{0, false}, {320, true}}));
    // One signal may drive both pins.
    ASSERT_EQ(sim::gpio::vcd_parse(text, "f.vcd", PinSignals{"xout", "xout"}, traces), "");
    // The traces still hold the previous parse's result when passed in, so this also relies on a
    // successful parse replacing them rather than appending.
    EXPECT_EQ(traces[0], traces[1]);
}

// sigrok-cli starts a dump with a line of its own, and tools leave notes between sections:
// GTKWave reads past both, and so does the reader.
TEST(Vcd, NotesBetweenHeaderSectionsAreComments) {
    // The notes stand before the first section, between sections and, indented, between two $var
    // lines. In the body several changes share a line with their time, which works because tokens
    // are split at any blank, not at line ends.
    std::string text = "META samplerate: 1000000\n$date Fri $end\n"
                       "written by hand, 2 signals\n$timescale 1 us $end\n"
                       "$scope module libsigrok $end\n$var wire 1 ! C0 $end\n"
                       "  (C1 is the X axis)\n$var wire 1 \" C1 $end\n$upscope $end\n"
                       "$enddefinitions $end\n#0 0! 0\"\n#1072 1\"\n#1076 1!\n#4072 0\"\n";
    PinTraces traces;
    ASSERT_EQ(sim::gpio::vcd_parse(text, "s.vcd", DEFAULT, traces), "");
    EXPECT_EQ(traces[1], (Trace{{0, false}, {1072 * 64, true}, {4072 * 64, false}}));
    EXPECT_EQ(traces[0], (Trace{{0, false}, {1076 * 64, true}}));
}

struct Bad {
    const char* name;
    // A std::string rather than a char pointer, so that the NulInToken row can carry a zero byte
    // inside its text.
    std::string text;
    PinSignals signals;
    std::string error;
};

const std::string VARS = "$var wire 1 ! C1 $end\n$var wire 1 \" C0 $end\n";

const Bad bads[] = {
    {"Empty", "", DEFAULT, "b.vcd:1: no $enddefinitions"},
    {"NoEnddefinitions", "$timescale 1ns $end\n" + VARS, DEFAULT, "b.vcd:3: no $enddefinitions"},
    {"NoTimescale", VARS + "$enddefinitions $end\n", DEFAULT,
     "b.vcd:3: no $timescale before $enddefinitions"},
    {"OddTimescale", "$timescale 3ns $end\n", DEFAULT,
     "b.vcd:1: timescale '3ns' is not 1, 10 or 100 of s, ms, us, ns, ps or fs"},
    {"SectionWithoutEnd", "$timescale 1ns $end\n$var wire 1 ! C1\n", DEFAULT,
     "b.vcd:2: $var has no $end"},
    {"ShortVar", "$timescale 1ns $end\n$var wire 1 ! $end\n", DEFAULT,
     "b.vcd:2: $var needs a type, a width, an id and a name"},
    {"JunkInHeader", "$timescale 1ns $end\nhello \x01\n", DEFAULT,
     "b.vcd:2: unexpected 'hello' before $enddefinitions"},
    {"OnlyNotesAfterTheHeader", "META samplerate: 1\n$timescale 1ns $end\nnotes\n", DEFAULT,
     "b.vcd:3: no $enddefinitions"},
    {"NoSuchSignal", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n",
     PinSignals{"C0", "X"}, "b.vcd:4: no signal named 'X' for pin C1 (signals: C1, C0)"},
    {"WideSignal",
     "$timescale 1ns $end\n$var wire 4 ! C1 $end\n$var wire 1 \" C0 $end\n"
     "$enddefinitions $end\n",
     DEFAULT, "b.vcd:2: signal 'C1' is 4 bits wide; a pin carries a 1-bit signal"},
    {"Ambiguous",
     "$timescale 1ns $end\n$scope module a $end\n$var wire 1 ! C1 $end\n"
     "$upscope $end\n$scope module b $end\n$var wire 1 # C1 $end\n$upscope $end\n"
     "$var wire 1 \" C0 $end\n$enddefinitions $end\n",
     DEFAULT, "b.vcd:6: signal name 'C1' is ambiguous (a.C1, b.C1); give its full name"},
    {"UnknownId", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n#0\n1!\n1%\n", DEFAULT,
     "b.vcd:7: unknown signal id '%'"},
    {"TimeGoesBack", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n#10\n1!\n#9\n",
     DEFAULT, "b.vcd:7: time #9 goes back from #10"},
    {"BadTime", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n#1x\n", DEFAULT,
     "b.vcd:5: cannot read time '#1x'"},
    {"TimeTooLarge", "$timescale 1s $end\n" + VARS + "$enddefinitions $end\n#9999999999999999999\n",
     DEFAULT, "b.vcd:5: time '#9999999999999999999' is more than 24 hours after time 0"},
    // 9.3e9 s, past 2^63 ns: refused at load rather than scheduled.
    {"PastTheHorizon", "$timescale 1 s $end\n" + VARS + "$enddefinitions $end\n#9300000000\n1!\n",
     DEFAULT, "b.vcd:5: time '#9300000000' is more than 24 hours after time 0"},
    {"JustPastADay", "$timescale 1 us $end\n" + VARS + "$enddefinitions $end\n#86400000001\n",
     DEFAULT, "b.vcd:5: time '#86400000001' is more than 24 hours after time 0"},
    {"Garbage", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n#0\n\x01\x02\n", DEFAULT,
     "b.vcd:6: cannot read '\\x01\\x02'"},
    // Bytes from the file never reach the terminal raw, and long ones are cut.
    {"EscapeSequenceInToken",
     "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n\x1b[2J\x1b]0;owned\x07\n", DEFAULT,
     "b.vcd:5: cannot read '\\x1b[2J\\x1b]0;owned\\x07'"},
    {"NulInToken", "$timescale 1ns $end\nab" + std::string(1, '\0') + "cd\n", DEFAULT,
     "b.vcd:2: unexpected 'ab\\x00cd' before $enddefinitions"},
    {"LongToken",
     "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\n" + std::string(1000, 'q') + "\n",
     DEFAULT, "b.vcd:5: cannot read '" + std::string(40, 'q') + "...'"},
    {"VectorWithoutId", "$timescale 1ns $end\n" + VARS + "$enddefinitions $end\nb1", DEFAULT,
     "b.vcd:5: value 'b1' has no signal id"},
    {"UpscopeAtTop", "$timescale 1ns $end\n$upscope $end\n", DEFAULT,
     "b.vcd:2: $upscope without an open $scope"},
};

class VcdErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(VcdErrors, NameFileLineAndProblem) {
    const Bad& b = GetParam();
    PinTraces traces;
    // A marker left by the caller: on failure the parser's partial result has to be dropped and
    // this entry kept.
    traces[0].push_back({1, true});
    EXPECT_EQ(sim::gpio::vcd_parse(b.text, "b.vcd", b.signals, traces), b.error);
    EXPECT_EQ(traces[0].size(), 1u); // nothing half-written
}

INSTANTIATE_TEST_SUITE_P(Table, VcdErrors, ::testing::ValuesIn(bads),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Vcd, WhatIsNotARegularFileOfAtMost16MiBIsRefusedBeforeReading) {
    test_support::TempDir folder("vcd-test");
    // The folder belongs to this test, and the file must exist before the table below is walked.
    std::string big = folder.path() + "/vcd_too_large.vcd";
    {
        // The inner block closes the stream, which flushes the last bytes to disk before the file
        // is loaded.
        std::ofstream out(big, std::ios::binary);
        // One byte over the limit, 16777217 newlines, the smallest size that is refused.
        out << std::string(sim::gpio::VCD_MAX_BYTES + 1, '\n');
    }
    struct Case {
        std::string path;
        std::string error;
    };
    // One row for each kind of refusal, in the order in which vcd_load tests for them. /dev/zero
    // would supply bytes without end if it were read.
    const Case cases[] = {
        {"/nonexistent/x.vcd", "/nonexistent/x.vcd: no such file"},
        {"/", "/: is a folder, not a file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {big, big + ": larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        PinTraces traces;
        EXPECT_EQ(sim::gpio::vcd_load(c.path, DEFAULT, traces), c.error);
    }
}

// Signal i stands on line i + 2, after the $timescale line, and $enddefinitions on line count + 2.
// The ids s0, s1 and so on differ, as do the names n0, n1 and so on.
std::string many_signals(size_t count) {
    std::string text = "$timescale 1ns $end\n";
    for (size_t i = 0; i < count; ++i) {
        text += "$var wire 1 s" + std::to_string(i) + " n" + std::to_string(i) + " $end\n";
    }
    return text + "$enddefinitions $end\n";
}

TEST(Vcd, SignalCountIsLimitedAndListsAreCut) {
    PinTraces traces;
    size_t limit = sim::gpio::VCD_MAX_SIGNALS;
    EXPECT_EQ(sim::gpio::vcd_parse(many_signals(limit + 1), "m.vcd", DEFAULT, traces),
              "m.vcd:" + std::to_string(limit + 2) + ": more than " + std::to_string(limit) +
                  " signals");
    // Exactly the limit is accepted, so parsing gets as far as matching names and fails there, at
    // the $enddefinitions line, again 10002. Eight names are listed and the other 9992 counted.
    // Pin C0 is reported because pins are matched in order and the first failure ends the parse.
    EXPECT_EQ(
        sim::gpio::vcd_parse(many_signals(limit), "m.vcd", DEFAULT, traces),
        "m.vcd:" + std::to_string(limit + 2) +
            ": no signal named 'C0' for pin C0 (signals: n0, n1, n2, n3, n4, n5, n6, n7 and " +
            std::to_string(limit - 8) + " more)");
}

} // namespace
