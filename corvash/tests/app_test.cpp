// Corvash on the simulated device, in process: the first frame, the draw callback's
// coordinates in the font's real height, capture with echo, screen and file, the storage
// failure paths and their log lines, keys other than Back, and the tear-down that hands UART 0
// back to the console (no byte reaches the app afterwards, even while the line is busy).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvash/echo_app.h"
#include "corvash/tests/support.h"
#include "platform/gui.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/notification/control.h"
#include "sim/render/bitmap.h"
#include "sim/uart/control.h"
#include "sim/storage/control.h"

namespace {

namespace control = sim::control;
using corvash_test::eventually;
using corvash_test::read_file;
using Strings = std::vector<std::string>;

const unsigned H = sim::font_metrics(FONT_KEYBOARD).height;

unsigned width(const std::string& text) {
    return sim::text_width(FONT_KEYBOARD, text.c_str());
}

// The calls one frame makes for these six lines with the cursor on `cursor`.
Strings expected_frame(const Strings& lines, unsigned cursor) {
    Strings calls = {"clear", "set_color 1", "set_font 2"};
    for (unsigned i = 0; i < 6; ++i) {
        calls.push_back("current_font_height -> " + std::to_string(H));
        calls.push_back("draw_str 0 " + std::to_string((i + 1) * (H - 1)) + " \"" + lines[i] +
                        "\"");
        if (i == cursor) {
            unsigned w = width(lines[i]);
            calls.push_back("string_width \"" + lines[i] + "\" -> " + std::to_string(w));
            calls.push_back("draw_box " + std::to_string(w) + " " +
                            std::to_string(i * (H - 1) + 2) + " 2 " + std::to_string(H - 2));
        }
    }
    return calls;
}

size_t count(const Strings& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string echoed() {
    std::string all;
    for (const std::string& call : sim::uart::tx_calls()) {
        all += call;
    }
    return all;
}

class App : public ::testing::Test {
  protected:
    void run(Strings options = {}) {
        if (dir_.empty()) {
            dir_ = corvash_test::temp_dir();
        }
        options.insert(options.end(), {"--storage", dir_, "--uart-pacing", "off"});
        ASSERT_EQ(control::boot(options), "");
        control::start_app("corvash", corvash_app);
        ASSERT_TRUE(control::wait_first_frame(2000));
        running_ = true;
    }
    void feed(const std::string& bytes) {
        ASSERT_EQ(sim::uart::feed(bytes, 2000), "");
        ASSERT_TRUE(eventually([&] { return echoed().size() >= echoed_before_ + bytes.size(); }));
        echoed_before_ += bytes.size();
        ASSERT_TRUE(control::settle());
    }
    // Presses Back, waits for the app and takes the audit.
    Strings back() {
        control::press(INPUT_KEY_BACK);
        int32_t result = -1;
        EXPECT_TRUE(control::wait_app(2000, &result));
        EXPECT_EQ(result, 0);
        running_ = false;
        return control::finish();
    }
    void TearDown() override {
        if (running_) {
            back();
        }
    }
    // Through the card, as `expect file` reads it: writes still held count.
    std::string file_bytes() {
        sim::storage::write_pending();
        return read_file(dir_ + "/apps_data/corvash/corvash_data.csv");
    }

    std::string dir_;
    size_t echoed_before_ = 0;
    bool running_ = false;
};

TEST_F(App, FirstFrameShowsSixEmptyLinesAndTheCursor) {
    run();
    ASSERT_TRUE(control::settle());
    EXPECT_EQ(control::frame_calls(), expected_frame(Strings(6, ""), 0));
    // The cursor box covers rows 2 to h - 1 at x 0, one column pair wide.
    sim::Bitmap pixels = control::frame_pixels();
    for (unsigned y = 0; y < 64; ++y) {
        bool inside = y >= 2 && y <= H - 1;
        EXPECT_EQ(pixels.get(0, static_cast<int>(y)), inside) << "row " << y;
        EXPECT_EQ(pixels.get(2, static_cast<int>(y)), false) << "row " << y;
    }
}

TEST_F(App, CaptureEchoesShowsAndAppends) {
    run();
    std::string input = "\x1b[31mRed\x1b[0m\r\nok";
    feed(input);
    EXPECT_EQ(control::frame_calls(), expected_frame({"Red", "ok", "", "", "", ""}, 1));
    EXPECT_EQ(echoed(), input);
    EXPECT_EQ(sim::uart::baud(), CAPTURE_BAUD);
    EXPECT_EQ(file_bytes(), "Red\r\nok");
    EXPECT_EQ(back(), Strings{});
    ASSERT_FALSE(sim::notification::led_history().empty());
    EXPECT_EQ(sim::notification::led_history()[0].green, 255);
}

TEST_F(App, KeysOtherThanBackChangeNothing) {
    run();
    feed("hi");
    Strings before = control::frame_calls();
    for (unsigned key :
         {INPUT_KEY_UP, INPUT_KEY_DOWN, INPUT_KEY_LEFT, INPUT_KEY_RIGHT, INPUT_KEY_OK}) {
        control::press(static_cast<uint8_t>(key));
        control::press(static_cast<uint8_t>(key), true);
    }
    ASSERT_TRUE(control::settle());
    EXPECT_FALSE(control::wait_app(50));
    EXPECT_EQ(control::frame_calls(), before);
}

TEST_F(App, FailedOpenIsLoggedOnceAndEachWriteAfterIt) {
    run({"--storage-fail", "open"});
    std::string input = "ab\ac\r\n";
    feed(input);
    EXPECT_EQ(control::frame_calls(), expected_frame({"abc", "", "", "", "", ""}, 1));
    EXPECT_EQ(back(), Strings{});
    Strings log = control::log_lines();
    EXPECT_EQ(log.front(), "[D][CORVASH] corvash_app");
    EXPECT_EQ(count(log, "[E][CORVASH] Failed to open file"), 1u);
    EXPECT_EQ(count(log, "[E][CORVASH] Failed to write to file"), 5u); // a, b, c, CR, LF
    EXPECT_EQ(echoed(), input);
    EXPECT_EQ(file_bytes(), "<absent>");
    // Logged before the console gave up the line: on it. Logged while the app had it: not.
    std::string wire = sim::uart::transmitted();
    EXPECT_NE(wire.find("[E][CORVASH] Failed to open file\r\n"), std::string::npos);
    EXPECT_EQ(wire.find("Failed to write"), std::string::npos);
}

// A second name for a file elsewhere, planted where the capture goes: refused, with the card's
// reason in the log beside the app's own line, and the other file untouched.
TEST_F(App, AHardLinkAtTheCaptureFileIsRefusedWithItsReason) {
    std::string elsewhere = corvash_test::temp_dir() + "/elsewhere.csv";
    corvash_test::write_file(elsewhere, "kept");
    dir_ = corvash_test::temp_dir();
    ASSERT_EQ(::mkdir((dir_ + "/apps_data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/apps_data/corvash").c_str(), 0755), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), (dir_ + "/apps_data/corvash/corvash_data.csv").c_str()), 0);
    run();
    feed("ab");
    EXPECT_EQ(back(), Strings{});
    Strings log = control::log_lines();
    EXPECT_EQ(count(log, "[W][storage] cannot open /data/corvash_data.csv (2 hard links)"), 1u);
    EXPECT_EQ(count(log, "[E][CORVASH] Failed to open file"), 1u);
    EXPECT_EQ(read_file(elsewhere), "kept");
}

TEST_F(App, AFailedWriteMissesOnlyItsByte) {
    run({"--storage-fail", "write-after=2"});
    feed("abcd");
    EXPECT_EQ(control::frame_calls(), expected_frame({"abcd", "", "", "", "", ""}, 0));
    EXPECT_EQ(back(), Strings{});
    EXPECT_EQ(count(control::log_lines(), "[E][CORVASH] Failed to write to file"), 2u);
    EXPECT_EQ(file_bytes(), "ab");
}

TEST_F(App, BackBeforeAnyByteReleasesEverythingAndLeavesAnEmptyFile) {
    run();
    EXPECT_EQ(back(), Strings{});
    EXPECT_EQ(file_bytes(), "");
    EXPECT_TRUE(sim::uart::console_enabled());
    EXPECT_FALSE(sim::uart::callback_installed());
    Strings names;
    for (const sim::ThreadRecord& thread : sim::thread_history()) {
        if (thread.name == "UsbUartWorker") {
            EXPECT_EQ(thread.stack_size, 1024u);
            names.push_back(thread.name);
        }
    }
    EXPECT_EQ(names.size(), 1u);
}

// Far more key events behind the Back than any queue holds: the exit is not held up by them.
TEST_F(App, BackFollowedByABurstOfKeysStillEnds) {
    run();
    control::send_input(INPUT_KEY_BACK, INPUT_TYPE_PRESS);
    control::send_input(INPUT_KEY_BACK, INPUT_TYPE_SHORT);
    const uint8_t types[] = {INPUT_TYPE_PRESS, INPUT_TYPE_SHORT, INPUT_TYPE_RELEASE};
    for (int i = 0; i < 1000; ++i) {
        control::send_input(INPUT_KEY_OK, types[i % 3]);
    }
    int32_t result = -1;
    ASSERT_TRUE(control::wait_app(5000, &result));
    EXPECT_EQ(result, 0);
    running_ = false;
    EXPECT_EQ(control::finish(), Strings{});
}

TEST_F(App, AfterTheEndTheConsoleHasTheLineAgain) {
    run();
    feed("abc");
    control::press(INPUT_KEY_BACK);
    ASSERT_TRUE(control::wait_app(2000));
    running_ = false;
    EXPECT_TRUE(sim::uart::console_enabled());
    EXPECT_EQ(sim::uart::baud(), 230400u);
    sim::uart::Counters before = sim::uart::counters();
    sim::uart::receive_bytes("late");
    EXPECT_EQ(sim::uart::counters().delivered, before.delivered);
    EXPECT_EQ(sim::uart::counters().ignored, before.ignored + 4);
    furi_log_print_format(FURI_LOG_LEVEL_INFO, "after", "console again");
    EXPECT_NE(sim::uart::transmitted().find("[I][after] console again\r\n"), std::string::npos);
    EXPECT_EQ(control::finish(), Strings{});
    EXPECT_EQ(file_bytes(), "abc");
}

// Bytes keep arriving through Back and the whole tear-down: none may reach the freed worker,
// buffer or record (AddressSanitizer and ThreadSanitizer builds watch this run too).
TEST_F(App, NoByteReachesTheAppDuringOrAfterTearDown) {
    run();
    std::atomic<bool> stop{false};
    sim::sched::Thread line; // the peer, feeding the line on the simulated clock
    line.start("peer", [&] {
        while (!stop) {
            sim::uart::receive_bytes("noise \x1b[1m\r\n");
            control::pass_ms(0.1); // the peer's own pace, also with no line time
        }
    });
    ASSERT_TRUE(eventually([] { return sim::uart::counters().delivered > 500; }));
    control::press(INPUT_KEY_BACK);
    ASSERT_TRUE(control::wait_app(5000));
    running_ = false;
    uint64_t delivered = sim::uart::counters().delivered;
    sim::control::pass_ms(20);
    EXPECT_EQ(sim::uart::counters().delivered, delivered);
    stop = true;
    line.join();
    EXPECT_EQ(control::finish(), Strings{});
}

} // namespace
