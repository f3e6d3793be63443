// Tests of the traces: 8N1 frames, the VCD text read back by the pins' own VCD reader, the UART
// log's bursts, and a whole run whose trace gives back the duty cycles and the bytes, read by
// the project's reader and, where it is installed, by sigrok's decoders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/furi_hal.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/gpio/vcd.h"
#include "sim/trace/gzip_stream.h"
#include "sim/trace/uart_log.h"
#include "sim/trace/vcd_writer.h"
#include "sim/uart/control.h"
#include "tests/support/files.h"

namespace sim::trace {
namespace {

using gpio::TICKS_PER_MS;
using gpio::Trace;

constexpr uint64_t TICKS_PER_US = TICKS_PER_MS / 1000;

// The level of a trace at a tick, `initial` before its first change.
bool level_at(const Trace& trace, uint64_t ticks, bool initial) {
    bool level = initial;
    for (const gpio::LevelChange& change : trace) {
        if (change.ticks > ticks) {
            break;
        }
        level = change.high;
    }
    return level;
}

// Reads 8N1 frames off an idle-high line as a UART receiver does: a falling edge starts a
// frame, each bit is sampled in its middle.
std::string decode_8n1(const Trace& trace, uint32_t baud) {
    std::string bytes;
    double bit = 64e6 / baud;
    uint64_t after = 0;
    for (const gpio::LevelChange& change : trace) {
        if (change.high || change.ticks < after) {
            continue;
        }
        auto sample = [&](double bits) {
            return level_at(trace, change.ticks + static_cast<uint64_t>(bits * bit), true);
        };
        unsigned value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= (sample(1.5 + i) ? 1u : 0u) << i;
        }
        EXPECT_TRUE(sample(9.5)) << "stop bit of byte " << bytes.size();
        bytes += static_cast<char>(value);
        after = change.ticks + static_cast<uint64_t>(9.5 * bit);
    }
    return bytes;
}

// Duty cycles in percent of every whole period (rising edge to rising edge) in the trace.
std::vector<double> duties(const Trace& trace) {
    std::vector<double> out;
    for (size_t i = 0; i + 2 < trace.size(); ++i) {
        if (!trace[i].high) {
            continue;
        }
        uint64_t high = trace[i + 1].ticks - trace[i].ticks;
        uint64_t period = trace[i + 2].ticks - trace[i].ticks;
        out.push_back(100.0 * static_cast<double>(high) / static_cast<double>(period));
    }
    return out;
}

TEST(UartFrame, IsStartBitDataBitsLeastSignificantFirstAndStopBit) {
    struct Case {
        uint8_t byte;
        const char* bits; // line level of each of the ten bits
    };
    const Case cases[] = {{0x00, "0000000001"}, {0xff, "0111111111"}, {0x55, "0101010101"},
                          {0x01, "0100000001"}, {0x80, "0000000011"}, {'H', "0000100101"}};
    for (const Case& c : cases) {
        std::vector<Level> levels = uart_frame(c.byte, 1000, 115200);
        ASSERT_EQ(levels.size(), 10u);
        std::string bits;
        for (size_t i = 0; i < levels.size(); ++i) {
            bits += levels[i].high ? '1' : '0';
            // Each edge from the start: bit i at i * 8680.55 ns, rounded down.
            EXPECT_EQ(levels[i].ns, 1000 + i * 1000000000ull / 115200) << i;
        }
        EXPECT_EQ(bits, c.bits) << int(c.byte);
    }
    EXPECT_EQ(frame_ns(115200), 86805u);
    EXPECT_EQ(frame_ns(9600), 1041666u);
}

TEST(VcdWriter, ReadsBackThroughThePinsVcdReader) {
    VcdWriter writer({"C0", "C1"}, {false, true});
    std::string text = writer.header();
    text += writer.change(0, true, 125);    // 8 ticks
    text += writer.change(0, true, 180);    // no change: nothing
    text += writer.change(1, false, 125);   // the same time as the one before
    text += writer.change(0, false, 1'000); // 1 us
    text += writer.change(1, true, 900);    // earlier than the last: written at 1 us
    text += writer.end(2'000);
    const std::string changes = "#125\n1!\n0\"\n#1000\n0!\n1\"\n#2000\n";
    ASSERT_GT(text.size(), changes.size());
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - changes.size()), changes) << text;
    gpio::PinTraces traces;
    ASSERT_EQ(gpio::vcd_parse(text, "t.vcd", {"C0", "C1"}, traces), "");
    // 125 ns and 1 us at 64 MHz.
    EXPECT_EQ(traces[0], (Trace{{0, false}, {TICKS_PER_US / 8, true}, {TICKS_PER_US, false}}));
    EXPECT_EQ(traces[1], (Trace{{0, true}, {TICKS_PER_US / 8, false}, {TICKS_PER_US, true}}));
}

// The text gzip gives back, or "<not gzip>".
std::string gunzip(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return "<not gzip>";
    }
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        char buffer[4096];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END && stream.avail_in == 0 ? out : "<not gzip>";
}

// Two runs hand the writer the same text in pieces that depend on when its thread woke: the
// file must not depend on them.
TEST(GzipStream, GivesTheSameBytesHoweverTheTextIsSplit) {
    // 100 KB of trace text: more than the largest piece below and three deflate windows, and
    // it compresses to a header and a block of 25 KB that deflate hands out mid-stream, more
    // than the writer's 16 KiB buffer takes at once.
    std::string text;
    for (int i = 0; i < 8000; ++i) {
        text += "#" + std::to_string(i * 8680) + "\n" + (i % 3 == 0 ? "1#\n" : "0$\n");
    }
    auto compressed = [&](size_t piece) {
        GzipStream gzip;
        std::string out;
        for (size_t at = 0; at < text.size(); at += piece) {
            out += gzip.add(text.substr(at, piece));
        }
        return out + gzip.finish();
    };
    std::string whole = compressed(text.size());
    EXPECT_EQ(gunzip(whole), text);
    EXPECT_LT(whole.size(), text.size() / 2);
    for (size_t piece : {1u, 7u, 4096u, 70000u}) {
        EXPECT_EQ(compressed(piece), whole) << piece << "-byte pieces";
    }
    GzipStream empty;
    EXPECT_EQ(gunzip(empty.add("") + empty.finish()), "");
}

struct Byte {
    Direction direction;
    uint8_t byte;
    uint64_t ns;
};

std::string log_of(const std::vector<Byte>& bytes) {
    UartLog log;
    std::string out;
    for (const Byte& b : bytes) {
        out += log.add(b.direction, b.byte, b.ns);
    }
    return out + log.flush_all();
}

std::vector<Byte> burst(Direction direction, const std::string& text, uint64_t ns,
                        uint64_t step = 86805) {
    std::vector<Byte> out;
    for (char c : text) {
        out.push_back({direction, static_cast<uint8_t>(c), ns});
        ns += step;
    }
    return out;
}

TEST(UartLog, GroupsBytesIntoLinesAsSerialToolsLogThem) {
    const Direction rx = Direction::Rx;
    const Direction tx = Direction::Tx;
    struct Case {
        const char* what;
        std::vector<Byte> bytes;
        std::string log;
    };
    std::vector<Byte> both = burst(rx, "ab", 1'000'000);
    for (const Byte& b : burst(tx, "xy", 1'050'000)) {
        both.push_back(b);
    }
    const Case cases[] = {
        {"one line, LF-terminated", burst(rx, "Hi\r\n", 1'234'567'000),
         "[    1.234567] RX 48 69 0d 0a                                     |Hi..|\n"},
        {"a CR on its own ends a line", burst(tx, "a\rb", 0),
         "[    0.000000] TX 61 0d                                           |a.|\n"
         "[    0.000173] TX 62                                              |b|\n"},
        {"sixteen bytes a line", burst(rx, "0123456789abcdefXYZ", 0),
         "[    0.000000] RX 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 |0123456789abcdef|\n"
         "[    0.001388] RX 58 59 5a                                        |XYZ|\n"},
        {"a quiet gap ends a burst", burst(rx, "ab", 5'000'000, 20'000'000),
         "[    0.005000] RX 61                                              |a|\n"
         "[    0.025000] RX 62                                              |b|\n"},
        {"non-printable bytes show as dots", burst(rx, std::string("\x1b[0m\x00\x7f\xff", 7), 0),
         "[    0.000000] RX 1b 5b 30 6d 00 7f ff                            |.[0m...|\n"},
        {"each direction has its own burst", both,
         "[    0.001000] RX 61 62                                           |ab|\n"
         "[    0.001050] TX 78 79                                           |xy|\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_of(c.bytes), c.log) << c.what;
    }
}

TEST(UartLog, QuietBurstsAreWrittenWithoutWaitingForTheNextByte) {
    UartLog log;
    EXPECT_EQ(log.add(Direction::Rx, 'k', 1'000'000), "");
    EXPECT_EQ(log.flush_quiet(1'000'000 + UartLog::QUIET_NS), "");
    EXPECT_EQ(log.flush_quiet(2'000'000 + UartLog::QUIET_NS),
              "[    0.001000] RX 6b                                              |k|\n");
    EXPECT_EQ(log.flush_all(), "");
}

// A whole boot with --trace and --uart-log: PWM on both pins, bytes received and sent.
class TraceRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = test_support::make_temp_dir("trace-test");
        std::string storage = dir_ + "/sd";
        ASSERT_EQ(control::boot({"--storage", storage, "--log-level", "none", "--trace",
                                 dir_ + "/run.vcd", "--uart-log", dir_ + "/uart.log"}),
                  "");
        // Periods of 1 ms, where --pwm would give 10: sigrok reads the trace a nanosecond a
        // sample, so each millisecond here costs its decoders a million samples.
        for (const char* line : {"pwm C1 25 1", "pwm C0 60 1"}) {
            ASSERT_EQ(control::run_line(line), "") << line;
        }
        furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
        // Fed and sent the moment the device has booted: the trace still shows the lines idle
        // before the first start bits, as a decoder needs.
        uart::receive_bytes(RECEIVED);
        std::string sent = SENT;
        furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, reinterpret_cast<uint8_t*>(sent.data()),
                         sent.size());
        // Four whole periods of both signals, and the bytes' 0.7 ms, and no more.
        sim::control::pass_ms(4.5);
        control::finish();
    }

    static gpio::PinTraces load(const gpio::PinSignals& signals) {
        gpio::PinTraces traces;
        EXPECT_EQ(gpio::vcd_load(dir_ + "/run.vcd", signals, traces), "");
        return traces;
    }

    static inline std::string dir_;
    static constexpr const char* RECEIVED = "Hi\r\n";
    static constexpr const char* SENT = "ok \x55\xaa\r\n";
};

TEST_F(TraceRun, PinsCarryTheirDutyCycles) {
    gpio::PinTraces pins = load({"C0", "C1"});
    for (auto [pin, duty] : {std::pair{0, 60.0}, std::pair{1, 25.0}}) {
        std::vector<double> seen = duties(pins[size_t(pin)]);
        ASSERT_GE(seen.size(), 3u) << "pin " << pin;
        for (double d : seen) {
            // 25 % and 60 % of 1 ms are whole ticks and whole nanoseconds: the edges fall on
            // them exactly.
            EXPECT_NEAR(d, duty, 1e-5) << "pin " << pin;
        }
    }
}

TEST_F(TraceRun, UartLinesCarryTheBytesAsFrames) {
    gpio::PinTraces lines = load({"UART0_RX", "UART0_TX"});
    EXPECT_EQ(decode_8n1(lines[0], 115200), RECEIVED);
    EXPECT_EQ(decode_8n1(lines[1], 115200), SENT);
}

TEST_F(TraceRun, UartLogHasBothDirections) {
    std::string log = test_support::read_file(dir_ + "/uart.log");
    std::istringstream lines(log);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GT(line.size(), 15u);
        EXPECT_EQ(line[0], '[');
        seen.push_back(line.substr(15));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "RX 48 69 0d 0a                                     |Hi..|",
                        "TX 6f 6b 20 55 aa 0d 0a                            |ok U...|"}));
}

// Commands at the instant an edge falls due, or right after one that starts a signal, write no
// pulse of no width: no signal changes twice under one time stamp.
TEST(TraceInstant, NoSignalChangesTwiceAtOneTimeStamp) {
    test_support::TempDir dir("trace-instant");
    ASSERT_EQ(control::boot({"--storage", dir.path() + "/sd", "--log-level", "none", "--trace",
                             dir.path() + "/run.vcd"}),
              "");
    for (const char* line : {"pwm C1 50 1", "idle C1", "pwm C1 50 1"}) {
        ASSERT_EQ(control::run_line(line), "") << line;
    }
    sim::control::pass_ms(2); // a rise falls due now
    for (const char* line : {"idle C1", "pwm C1 50 1"}) {
        ASSERT_EQ(control::run_line(line), "") << line;
    }
    sim::control::pass_ms(3);
    control::finish();
    std::istringstream lines(test_support::read_file(dir.path() + "/run.vcd"));
    std::string stamp = "#0";
    std::string changed; // the signals' codes changed under this stamp
    int stamps = 0;
    bool body = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "$end" && !body && stamps > 0) {
            body = true; // the end of $dumpvars
        }
        if (line.empty() || line[0] == '$') {
            continue;
        }
        if (line[0] == '#') {
            stamp = line;
            changed.clear();
            ++stamps;
            continue;
        }
        ASSERT_EQ(line.size(), 2u) << line;
        if (body) {
            EXPECT_EQ(changed.find(line[1]), std::string::npos)
                << "signal " << line[1] << " at " << stamp;
            changed += line[1];
        }
    }
    EXPECT_GT(stamps, 8);
}

// sigrok-cli's output for the file with the decoder, or nothing when it did not run.
std::optional<std::string> sigrok(const std::string& args) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    std::string command = "sigrok-cli " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
}

TEST_F(TraceRun, SigrokDecodersReadTheDutyCyclesAndTheBytes) {
    std::string input = "-i " + dir_ + "/run.vcd -I vcd ";
    std::optional<std::string> pwm = sigrok(input + "-P pwm:data=C1 -A pwm=duty-cycle");
    if (!pwm) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    std::istringstream lines(*pwm);
    int periods = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_NEAR(std::stod(line.substr(colon + 2)), 25.0, 1e-5) << line;
        ++periods;
    }
    EXPECT_GE(periods, 3);
    // The bytes at 100 ns a sample (some 87 a bit at 115200 Bd), as the trace guide decodes
    // them.
    std::optional<std::string> bytes =
        sigrok("-i " + dir_ +
               "/run.vcd -I vcd:downsample=100 "
               "-P uart:rx=UART0_RX:tx=UART0_TX:baudrate=115200:format=hex "
               "-A uart=rx-data:tx-data");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "uart-1: 48\nuart-1: 69\nuart-1: 0D\nuart-1: 0A\n"
                      "uart-1: 6F\nuart-1: 6B\nuart-1: 20\nuart-1: 55\nuart-1: AA\n"
                      "uart-1: 0D\nuart-1: 0A\n");
}

// A dump sigrok-cli writes (it starts with its own "META samplerate" line) replays the same
// pins as the trace it was made from.
TEST_F(TraceRun, ADumpSigrokWroteReplaysTheSamePins) {
    std::string converted = dir_ + "/sigrok.vcd";
    std::optional<std::string> out =
        sigrok("-i " + dir_ + "/run.vcd -I vcd -O vcd -o " + converted);
    if (!out) {
        GTEST_SKIP() << "sigrok-cli is not installed";
    }
    ASSERT_EQ(test_support::read_file(converted).rfind("META ", 0), 0u)
        << "sigrok-cli no longer starts with its META line; this test lost its point";
    gpio::PinTraces theirs;
    ASSERT_EQ(gpio::vcd_load(converted, {"C0", "C1"}, theirs), "");
    gpio::PinTraces ours = load({"C0", "C1"});
    ASSERT_GE(ours[1].size(), 6u);
    EXPECT_EQ(theirs[0], ours[0]);
    EXPECT_EQ(theirs[1], ours[1]);
}

} // namespace
} // namespace sim::trace
