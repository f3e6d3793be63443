// The receive path and the worker on the simulated device: the order of echo, model lock,
// notification and redraw for each burst, chunks of RX_CHUNK bytes, the stop flag while idle,
// together with bytes and while draining, a full receive buffer, and the property that what the
// screen and the file get does not depend on how the bytes are cut into bursts.
//
// The app's calls of the model lock, the UART transmit and the notification are wrapped at link
// time (-Wl,--wrap) so that the test sees their order; each wrapper then calls the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "corvash/capture_file.h"
#include "corvash/echo_app.h"
#include "corvash/echo_model.h"
#include "corvash/tests/support.h"
#include "sim/control.h"
#include "sim/core/device_thread.h"
#include "sim/core/threads.h"
#include "sim/device.h"
#include "sim/notification/control.h"
#include "sim/uart/control.h"
#include "sim/storage/control.h"

namespace {

struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    size_t echoed = 0;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return list;
    }
    void clear() {
        std::lock_guard lock(mutex);
        list.clear();
        echoed = 0;
    }
};
Events events;

} // namespace

extern "C" {
void* __real_view_get_model(View* view);
void __real_view_commit_model(View* view, bool update);
void __real_furi_hal_uart_tx(FuriHalUartId channel, uint8_t* buffer, size_t size);
void __real_notification_message(NotificationApp* app, const NotificationSequence* sequence);

void* __wrap_view_get_model(View* view) {
    events.add("lock");
    return __real_view_get_model(view);
}
void __wrap_view_commit_model(View* view, bool update) {
    events.add(update ? "unlock+redraw" : "unlock");
    __real_view_commit_model(view, update);
}
void __wrap_furi_hal_uart_tx(FuriHalUartId channel, uint8_t* buffer, size_t size) {
    events.add("echo " + std::to_string(size));
    __real_furi_hal_uart_tx(channel, buffer, size);
    std::lock_guard lock(events.mutex);
    events.echoed += size;
}
void __wrap_notification_message(NotificationApp* app, const NotificationSequence* sequence) {
    events.add(sequence == &sequence_notification ? "notify" : "notify other");
    __real_notification_message(app, sequence);
}
}

namespace {

using corvash_test::eventually;
using corvash_test::read_file;
using Strings = std::vector<std::string>;

const Strings BURST_END = {"notify", "lock", "unlock+redraw"};

Strings chunk(size_t size) {
    return {"echo " + std::to_string(size), "lock", "unlock"};
}

Strings operator+(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An EchoApp with what the worker uses (no dispatcher, no GUI), its worker allocated but not
// started, and the receive callback installed on UART 0.
class Worker : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = corvash_test::temp_dir();
        ASSERT_EQ(
            sim::control::boot({"--storage", dir_, "--uart-pacing", "off", "--log-level", "none"}),
            "");
        sim::set_app_name("corvash");
        app_ = new EchoApp{};
        app_->file = open_file();
        app_->rx_buffer = furi_stream_buffer_alloc(RX_BUFFER_SIZE, 1);
        app_->notifications = static_cast<NotificationApp*>(furi_record_open("notification"));
        app_->view = view_alloc();
        view_allocate_model(app_->view, VIEW_MODEL_TYPE_LOCKING, sizeof(EchoScreenModel));
        model_ = static_cast<EchoScreenModel*>(__real_view_get_model(app_->view));
        for (EchoLine*& line : model_->lines) {
            line = new EchoLine{furi_string_alloc()};
        }
        __real_view_commit_model(app_->view, false);
        app_->worker =
            furi_thread_alloc_ex("UsbUartWorker", WORKER_STACK_SIZE, uart_echo_worker, app_);
        furi_hal_uart_set_irq_cb(FURI_HAL_UART_ID_USART1, uart_echo_on_irq_cb, app_);
        events.clear();
    }

    void TearDown() override {
        furi_hal_console_enable();
        if (started_ && !joined_) {
            EXPECT_EQ(stop(), 0);
        }
        furi_thread_free(app_->worker);
        for (EchoLine* line : model_->lines) {
            furi_string_free(line->text);
            delete line;
        }
        view_free(app_->view);
        furi_record_close("notification");
        furi_stream_buffer_free(app_->rx_buffer);
        close_file(app_->file);
        delete app_;
        EXPECT_EQ(sim::control::finish(), Strings{});
    }

    void start() {
        furi_thread_start(app_->worker);
        started_ = true;
    }
    // Sets the stop flag and returns the worker's result (-1 if it did not end in time).
    int32_t stop() {
        furi_thread_flags_set(furi_thread_get_id(app_->worker), WORKER_FLAG_STOP);
        return join();
    }
    int32_t join() {
        int32_t result = -1;
        if (!sim::thread_wait(app_->worker, 2000, &result)) {
            ADD_FAILURE() << "the worker did not end";
            std::abort(); // a worker that runs on would use what TearDown frees
        }
        furi_thread_join(app_->worker);
        joined_ = true;
        return result;
    }
    // Waits until the worker has ended `count` bursts since the events were cleared.
    bool bursts_done(size_t count) {
        return eventually([&] {
            Strings list = events.take();
            return static_cast<size_t>(std::count(list.begin(), list.end(), "unlock+redraw")) >=
                       count &&
                   list.back() == "unlock+redraw";
        });
    }
    // Thread flags of the worker, read without changing them.
    uint32_t flags() { return furi_thread_flags_set(furi_thread_get_id(app_->worker), 0); }

    // Through the card, as `expect file` reads it: writes still held count.
    std::string file_bytes() {
        sim::storage::write_pending();
        return read_file(dir_ + "/apps_data/corvash/corvash_data.csv");
    }
    Strings lines() {
        Strings out;
        for (const EchoLine* line : model_->lines) {
            out.emplace_back(furi_string_get_cstr(line->text));
        }
        return out;
    }

    std::string dir_;
    EchoApp* app_ = nullptr;
    EchoScreenModel* model_ = nullptr;
    bool started_ = false;
    bool joined_ = false;
};

TEST_F(Worker, SixtyFiveWaitingBytesAreTwoChunksAndOneBurst) {
    std::string input = std::string(62, 'a') + "\r\nb"; // 65 bytes
    sim::uart::receive_bytes(input);                    // all in the buffer before the wake-up
    start();
    ASSERT_TRUE(bursts_done(1));
    EXPECT_EQ(events.take(), chunk(64) + chunk(1) + BURST_END);
    EXPECT_EQ(sim::uart::tx_calls(), (Strings{input.substr(0, 64), input.substr(64)}));
    EXPECT_EQ(file_bytes(), input);
    EXPECT_EQ(lines(), (Strings{std::string(21, 'a'), std::string(21, 'a'), std::string(20, 'a'),
                                "b", "", ""}));
    EXPECT_TRUE(sim::notification::wait_idle(1000));
    EXPECT_EQ(sim::notification::counters().played, 1u);
}

TEST_F(Worker, OneByteAloneIsOneEchoOnePushOneNotificationOneRedraw) {
    start();
    sim::uart::receive_bytes("A");
    ASSERT_TRUE(bursts_done(1));
    EXPECT_EQ(events.take(), chunk(1) + BURST_END);
    EXPECT_EQ(lines()[0], "A");
    EXPECT_EQ(model_->prev_char, 'A');
}

TEST_F(Worker, EchoReturnsEveryByteUnchangedAlsoThoseTheScreenDrops) {
    std::string input;
    for (int b = 0; b < 256; ++b) {
        input += static_cast<char>(b);
    }
    sim::uart::receive_bytes(input);
    start();
    ASSERT_TRUE(bursts_done(1));
    EXPECT_EQ(events.take(), chunk(64) + chunk(64) + chunk(64) + chunk(64) + BURST_END);
    std::string echoed;
    for (const std::string& call : sim::uart::tx_calls()) {
        echoed += call;
    }
    EXPECT_EQ(echoed, input);
    std::string accepted = "\n\r";
    for (int b = 32; b <= 126; ++b) {
        accepted += static_cast<char>(b);
    }
    EXPECT_EQ(file_bytes(), accepted);
}

TEST_F(Worker, WakeUpWithAnEmptyBufferStillNotifiesAndRedraws) {
    start();
    furi_thread_flags_set(furi_thread_get_id(app_->worker), WORKER_FLAG_RX);
    ASSERT_TRUE(bursts_done(1));
    EXPECT_EQ(events.take(), BURST_END);
    EXPECT_TRUE(sim::uart::tx_calls().empty());
}

TEST_F(Worker, StopFoundWithBytesEndsAtOnceAndLeavesThemUnhandled) {
    sim::uart::receive_bytes("lost");
    furi_thread_flags_set(furi_thread_get_id(app_->worker), WORKER_FLAG_STOP);
    start();
    EXPECT_EQ(join(), 0);
    EXPECT_EQ(events.take(), Strings{});
    char left[8];
    EXPECT_EQ(furi_stream_buffer_receive(app_->rx_buffer, left, sizeof left, 0), 4u);
    EXPECT_EQ(file_bytes(), "");
}

TEST_F(Worker, StopWhileIdleEndsAtOnce) {
    start();
    sim::uart::receive_bytes("x");
    ASSERT_TRUE(bursts_done(1));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(events.take(), chunk(1) + BURST_END);
}

TEST_F(Worker, StopWhileDrainingFinishesTheDrainAndTheBurstFirst) {
    void* held = __real_view_get_model(app_->view); // the "GUI" holds the model lock
    ASSERT_EQ(held, model_);
    sim::uart::receive_bytes("0123456789");
    start();
    // The worker echoed the first chunk and now waits for the lock.
    ASSERT_TRUE(eventually([] { return events.take() == Strings{"echo 10", "lock"}; }));
    sim::uart::receive_bytes("abcde");
    furi_thread_flags_set(furi_thread_get_id(app_->worker), WORKER_FLAG_STOP);
    __real_view_commit_model(app_->view, false);
    EXPECT_EQ(join(), 0);
    EXPECT_EQ(events.take(), chunk(10) + chunk(5) + BURST_END);
    EXPECT_EQ(file_bytes(), "0123456789abcde");
}

TEST_F(Worker, UartEventsOtherThanAByteDoNothing) {
    {
        sim::IrqContext irq;
        uart_echo_on_irq_cb(1, 'x', app_);
    }
    char byte;
    EXPECT_EQ(furi_stream_buffer_receive(app_->rx_buffer, &byte, 1, 0), 0u);
    EXPECT_EQ(flags(), 0u);
}

TEST_F(Worker, BytesFindingTheBufferFullAreLostTheNextAreHandled) {
    std::string input;
    for (int i = 0; i < 2049; ++i) {
        input += static_cast<char>('a' + i % 26);
    }
    sim::uart::receive_bytes(input); // the 2049th finds no room
    EXPECT_EQ(flags(), WORKER_FLAG_RX);
    start();
    ASSERT_TRUE(bursts_done(1));
    sim::uart::receive_bytes("!");
    ASSERT_TRUE(bursts_done(2));
    std::string echoed;
    for (const std::string& call : sim::uart::tx_calls()) {
        echoed += call;
    }
    EXPECT_EQ(echoed, input.substr(0, 2048) + "!");
    EXPECT_EQ(file_bytes(), input.substr(0, 2048) + "!");
}

// However the stream is cut into bursts and chunks, the screen and the file end up the same as
// when every byte goes straight into a model of its own.
TEST_F(Worker, ResultDoesNotDependOnHowTheInputIsCut) {
    Storage* storage = static_cast<Storage*>(furi_record_open("storage"));
    EchoScreenModel reference{};
    for (EchoLine*& line : reference.lines) {
        line = new EchoLine{furi_string_alloc()};
    }
    std::mt19937 random(7);
    const std::string special = "\r\n\x1b[m~;5A\a\x7f\xc3";
    start();
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::string input;
        size_t length = 1 + random() % 900;
        for (size_t i = 0; i < length; ++i) {
            input += random() % 3 == 0 ? special[random() % special.size()]
                                       : static_cast<char>(32 + random() % 95);
        }
        // The reference: every byte straight into a fresh model and a file of its own.
        for (EchoLine* line : reference.lines) {
            furi_string_reset(line->text);
        }
        reference.line = reference.prev_char = 0;
        reference.in_escape = false;
        File* reference_file = storage_file_alloc(storage);
        ASSERT_TRUE(
            storage_file_open(reference_file, "/ext/reference", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        for (char c : input) {
            uart_echo_push_byte(&reference, static_cast<uint8_t>(c), reference_file);
        }
        storage_file_free(reference_file);

        // The same bytes through the UART, in random bursts, with or without pauses.
        size_t file_before = file_bytes().size();
        __real_view_get_model(app_->view); // reset under the lock, as the worker is running
        for (EchoLine* line : model_->lines) {
            furi_string_reset(line->text);
        }
        model_->line = model_->prev_char = 0;
        model_->in_escape = false;
        __real_view_commit_model(app_->view, false);
        events.clear();
        for (size_t at = 0; at < input.size();) {
            size_t burst = std::min(input.size() - at, 1 + random() % 150);
            sim::uart::receive_bytes(input.substr(at, burst));
            at += burst;
            if (random() % 2 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(events.mutex);
            return events.echoed == input.size() && events.list.back() == "unlock+redraw";
        }));
        Strings expected;
        for (const EchoLine* line : reference.lines) {
            expected.emplace_back(furi_string_get_cstr(line->text));
        }
        EXPECT_EQ(lines(), expected);
        EXPECT_EQ(model_->line, reference.line);
        EXPECT_EQ(model_->in_escape, reference.in_escape);
        EXPECT_EQ(file_bytes().substr(file_before), read_file(dir_ + "/reference"));
    }
    for (EchoLine* line : reference.lines) {
        furi_string_free(line->text);
        delete line;
    }
    furi_record_close("storage");
}

TEST(WorkerDeath, AFailedFlagWaitHaltsAsAFailedCheck) {
    // Off a firmware thread the flag wait fails, which is the path a failed wait takes. The halt
    // unwinds through the worker's frames and is the device's result.
    EchoApp app{};
    sim::DeviceResult result = sim::run_device([&] { uart_echo_worker(&app); });
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.message.find("check failed"), std::string::npos) << result.message;
}

} // namespace
