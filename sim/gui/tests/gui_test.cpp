// The GUI service's rules that the apps' set-ups and tear-downs rely on: redraw requests,
// locking models, the no-callback-after-removal guarantee, input as the device produces it,
// and the view dispatcher's Back handling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/control.h"
#include "sim/core/scheduler.h"
#include "sim/gui/gui_service.h"

namespace {

namespace control = sim::control;

// Boots a device for each test and keeps the "gui" record open until TearDown. Within this
// namespace Gui means the fixture, so the service's own type has to be written ::Gui.
class Gui : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(control::boot({"--log-level", "none"}), "");
        gui_ = static_cast<::Gui*>(furi_record_open("gui"));
    }
    void TearDown() override {
        furi_record_close("gui");
        control::finish();
    }
    ::Gui* gui() { return gui_; }
    ::Gui* gui_ = nullptr;
};

// Shared by the callbacks on the GUI thread and the test bodies, and never reset between tests.
// Draw counts are therefore compared with an earlier reading, while the input test compares the
// whole event list and needs it empty at its start.
struct Recorder {
    std::mutex mutex;
    std::vector<InputEvent> events;
    std::atomic<int> draws{0};
    std::atomic<bool> drawing{false};
    std::atomic<int> sleep_ms{0};
};
Recorder recorder;

// drawing is true for the whole callback, and draws is raised before it drops, so a test that sees
// drawing end also sees the draw counted. The box covers pixel (0, 0) but not (40, 40), which
// FakeSink samples.
void slow_draw(Canvas* canvas, void*) {
    recorder.drawing = true;
    control::pass_ms(recorder.sleep_ms.load()); // the draw takes this long
    canvas_draw_box(canvas, 0, 0, 4, 4);
    recorder.draws++;
    recorder.drawing = false;
}

void record_input(InputEvent* event, void*) {
    std::lock_guard lock(recorder.mutex);
    recorder.events.push_back(*event);
}

TEST_F(Gui, UpdatesBeforeADrawAreServedByOneDraw) {
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, slow_draw, nullptr);
    gui_add_view_port(gui(), port, GUI_LAYER_FULLSCREEN);
    ASSERT_TRUE(control::settle());
    // Read after settling, so the draw caused by adding the port is not counted.
    int before = recorder.draws;
    recorder.sleep_ms = 30;
    view_port_update(port); // starts a draw that takes 30 ms
    // Waits until the callback is really running. By then the GUI thread has cleared its redraw
    // flag, so the updates below set it anew; sent earlier, they could merge into the first draw
    // and the count would be 1.
    while (!recorder.drawing) {
        control::pass_ms(1);
    }
    for (int i = 0; i < 10; ++i) {
        view_port_update(port); // all while the draw runs: one more draw serves them
    }
    ASSERT_TRUE(control::settle());
    // One draw from the first update, and one for the ten sent while it ran.
    EXPECT_EQ(recorder.draws - before, 2);
    gui_remove_view_port(gui(), port);
    view_port_free(port);
}

void draw_count(Canvas* canvas, void*) {
    // Writes the running draw count into the frame's recorded calls, so each frame can be told
    // from the others by its text.
    canvas_draw_str(canvas, 0, 7, std::to_string(++recorder.draws).c_str());
}

// A watch over a stretch of time sees every frame drawn in it, each as it was drawn, as far
// back as the history keeps.
TEST_F(Gui, FramesDrawnAfterOneAreKeptInOrder) {
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, draw_count, nullptr);
    gui_add_view_port(gui(), port, GUI_LAYER_FULLSCREEN);
    ASSERT_TRUE(control::settle());
    uint32_t before = sim::gui::last_frame().number;
    int first = recorder.draws + 1;
    // Draws 66 frames, two more than the history holds. Settling after each update keeps the
    // requests from merging into fewer draws.
    for (size_t i = 0; i < sim::gui::RECENT_FRAMES + 2; ++i) {
        view_port_update(port);
        ASSERT_TRUE(control::settle());
    }
    std::vector<sim::gui::Frame> frames = sim::gui::frames_after(before);
    ASSERT_EQ(frames.size(), sim::gui::RECENT_FRAMES);
    // The two oldest of the stretch have gone; the rest follow one another.
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // If before is 10, the loop draws frames 11 to 76 and the last 64 are 13 to 76, so the
        // first one kept is before + 3.
        EXPECT_EQ(frames[i].number, before + 3 + i);
        ASSERT_FALSE(frames[i].calls.empty());
        // The first frame of the stretch shows the count first, so the third, the oldest one kept,
        // shows first + 2.
        EXPECT_EQ(frames[i].calls.back(),
                  "draw_str 0 7 \"" + std::to_string(first + 2 + static_cast<int>(i)) + "\"");
    }
    EXPECT_EQ(sim::gui::frames_after(frames.back().number).size(), 0u);
    gui_remove_view_port(gui(), port);
    view_port_free(port);
}

// A host-side screen that keeps what reaches it.
class FakeSink : public sim::ScreenSink {
  public:
    // Runs on the test's thread when the sink is lent and on the GUI thread afterwards, hence the
    // mutex. It copies two pixels and keeps no reference to the bitmap.
    void frame(uint32_t number, const sim::Bitmap& pixels) override {
        std::lock_guard lock(mutex_);
        frames_.push_back({number, pixels.get(0, 0), pixels.get(40, 40)});
    }
    struct Seen {
        uint32_t number;
        bool corner; // the draw's box
        bool middle;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> frames_;
};

TEST_F(Gui, EachFrameReachesTheScreenSinkFromTheOneOnTheScreen) {
    ViewPort* port = view_port_alloc();
    view_port_draw_callback_set(port, slow_draw, nullptr);
    gui_add_view_port(gui(), port, GUI_LAYER_FULLSCREEN);
    ASSERT_TRUE(control::settle());
    uint32_t shown = sim::gui::last_frame().number;
    ASSERT_GT(shown, 0u);
    FakeSink sink;
    sim::gui::set_screen_sink(&sink); // lent after a frame was drawn: it gets that one
    view_port_update(port);
    ASSERT_TRUE(control::settle());
    // Unset only after settling, so the second frame has arrived, and before the local sink goes
    // out of scope.
    sim::gui::set_screen_sink(nullptr);
    view_port_update(port);
    ASSERT_TRUE(control::settle());
    // The frame drawn by the last update is missing here, because the sink was no longer set.
    EXPECT_EQ(sink.frames(),
              (std::vector<FakeSink::Seen>{{shown, true, false}, {shown + 1, true, false}}));
    gui_remove_view_port(gui(), port);
    view_port_free(port);
}

TEST_F(Gui, NoCallbackRunsOrWillRunAfterDisableOrRemove) {
    // Disabling and removing must give the same guarantee, so both go through the same steps.
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "gui_remove_view_port" : "view_port_enabled_set");
        ViewPort* port = view_port_alloc();
        view_port_draw_callback_set(port, slow_draw, nullptr);
        view_port_input_callback_set(port, record_input, nullptr);
        gui_add_view_port(gui(), port, GUI_LAYER_FULLSCREEN);
        ASSERT_TRUE(control::settle());
        // Long enough for the disable or remove call to land in the middle of the draw.
        recorder.sleep_ms = 50;
        view_port_update(port);
        while (!recorder.drawing) {
            control::pass_ms(1);
        }
        if (remove) {
            gui_remove_view_port(gui(), port);
        } else {
            view_port_enabled_set(port, false);
        }
        // Both calls take the callback lock, which the GUI thread holds during the draw, so they
        // can return only once slow_draw has ended.
        EXPECT_FALSE(recorder.drawing) << "returned while the draw callback was running";
        int draws = recorder.draws;
        size_t inputs = recorder.events.size();
        // Neither this update nor the key press may reach the port now: the update is ignored, and
        // the events find no active port.
        view_port_update(port);
        control::press(INPUT_KEY_OK);
        control::settle();
        EXPECT_EQ(recorder.draws, draws);
        EXPECT_EQ(recorder.events.size(), inputs);
        // A disabled port is still in the GUI, and freeing it there would halt.
        if (!remove) {
            gui_remove_view_port(gui(), port);
        }
        view_port_free(port);
    }
}

TEST_F(Gui, InputArrivesAsTheDeviceProducesIt) {
    ViewPort* port = view_port_alloc();
    view_port_input_callback_set(port, record_input, nullptr);
    gui_add_view_port(gui(), port, GUI_LAYER_FULLSCREEN);
    control::press(INPUT_KEY_OK);
    control::press(INPUT_KEY_BACK, true);
    ASSERT_TRUE(control::settle());
    std::vector<std::pair<uint8_t, uint8_t>> got;
    for (const InputEvent& e : recorder.events) {
        got.emplace_back(e.key, e.type);
    }
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {INPUT_KEY_OK, INPUT_TYPE_PRESS},    {INPUT_KEY_OK, INPUT_TYPE_SHORT},
        {INPUT_KEY_OK, INPUT_TYPE_RELEASE},  {INPUT_KEY_BACK, INPUT_TYPE_PRESS},
        {INPUT_KEY_BACK, INPUT_TYPE_LONG},   {INPUT_KEY_BACK, INPUT_TYPE_REPEAT},
        {INPUT_KEY_BACK, INPUT_TYPE_REPEAT}, {INPUT_KEY_BACK, INPUT_TYPE_RELEASE},
    };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(recorder.events.size(), expected.size());
    // Events 0 to 2 belong to the OK press and 3 to 7 to the long Back press. One press shares one
    // sequence number, and the two presses must differ.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(recorder.events[i].sequence, recorder.events[0].sequence);
    }
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(recorder.events[i].sequence, recorder.events[3].sequence);
    }
    EXPECT_NE(recorder.events[3].sequence, recorder.events[0].sequence);
    gui_remove_view_port(gui(), port);
    view_port_free(port);
}

struct Model {
    uint32_t value;
};

std::atomic<uint32_t> drawn_value{0};
std::atomic<int> previous_calls{0};
std::atomic<int> view_inputs{0};

// The dispatcher passes the view's model here and, for a locking model, holds its lock during the
// call, so the read can't race with a test that has the model checked out.
void model_draw(Canvas*, void* model) {
    drawn_value = static_cast<Model*>(model)->value;
}
bool model_input(InputEvent*, void*) {
    view_inputs++;
    // Not consumed, so a short Back goes on to the previous callback.
    return false;
}
uint32_t model_previous(void*) {
    previous_calls++;
    // VIEW_NONE makes view_dispatcher_run return instead of switching views.
    return VIEW_NONE;
}

TEST_F(Gui, LockingModelDrawsUnderTheLockAndCommitRedrawsOnlyInADispatcher) {
    ViewDispatcher* dispatcher = view_dispatcher_alloc();
    view_dispatcher_enable_queue(dispatcher);
    view_dispatcher_attach_to_gui(dispatcher, gui(), VIEW_DISPATCHER_TYPE_FULLSCREEN);
    View* view = view_alloc();
    view_set_draw_callback(view, model_draw);
    view_set_input_callback(view, model_input);
    view_set_previous_callback(view, model_previous);
    view_allocate_model(view, VIEW_MODEL_TYPE_LOCKING, sizeof(Model));

    // For a locking model this takes the lock, and only view_commit_model releases it. Every get
    // below therefore has its commit, even where no redraw is wanted.
    auto* model = static_cast<Model*>(view_get_model(view));
    EXPECT_EQ(model->value, 0u) << "models start zero-filled";
    model->value = 1;
    view_commit_model(view, true); // not in a dispatcher yet: no redraw
    ASSERT_TRUE(control::settle());
    uint32_t frames = control::frame_number();
    view_dispatcher_add_view(dispatcher, 0, view);
    // Making the view current enables the dispatcher's port, which requests the draw that shows
    // the value 1.
    view_dispatcher_switch_to_view(dispatcher, 0);
    ASSERT_TRUE(control::settle());
    EXPECT_EQ(drawn_value, 1u);
    frames = control::frame_number();

    model = static_cast<Model*>(view_get_model(view));
    model->value = 2;
    view_commit_model(view, false);
    ASSERT_TRUE(control::settle());
    EXPECT_EQ(control::frame_number(), frames) << "update 0 must not redraw";

    model = static_cast<Model*>(view_get_model(view));
    model->value = 3;
    view_commit_model(view, true);
    ASSERT_TRUE(control::settle());
    EXPECT_EQ(drawn_value, 3u);

    // While the lock is held no draw can complete.
    model = static_cast<Model*>(view_get_model(view));
    model->value = 4;
    sim::sched::Thread other;
    // This thread blocks in view_get_model until the commit below, so it can neither write 5 nor
    // ask for a redraw during the 30 ms wait.
    other.start("other", [&] {
        auto* m = static_cast<Model*>(view_get_model(view));
        m->value = 5;
        view_commit_model(view, true);
    });
    control::pass_ms(30);
    EXPECT_EQ(drawn_value, 3u);
    // Releases the lock without a redraw. The only request comes from the other thread after it
    // has written 5, so the value 4 is not drawn.
    view_commit_model(view, false);
    other.join();
    ASSERT_TRUE(control::settle());
    EXPECT_EQ(drawn_value, 5u);

    // Keys other than a short Back leave the run going; a short Back ends it through the
    // previous callback.
    sim::sched::Thread run;
    // Needs its own thread, because the run blocks until the previous callback ends it.
    run.start("app", [&] { view_dispatcher_run(dispatcher); });
    control::press(INPUT_KEY_OK);
    control::press(INPUT_KEY_BACK, true);
    ASSERT_TRUE(control::settle());
    // The long Back press sends press, long, repeat and release events but no short one, so the
    // previous callback is not asked.
    EXPECT_EQ(previous_calls, 0);
    control::press(INPUT_KEY_BACK);
    run.join();
    EXPECT_EQ(previous_calls, 1);
    // OK gives 3 events and the long Back 5. The last Back gives only 2, press and short, because
    // the run ends at the short one and leaves the release queued.
    EXPECT_EQ(view_inputs, 3 + 5 + 2) << "every event reaches the view's input callback";

    // The order matters: view_free halts while the view is in a dispatcher, and
    // view_dispatcher_free halts while views remain. The latter also ends the activity mark of the
    // release left in the queue.
    view_dispatcher_remove_view(dispatcher, 0);
    view_free(view);
    view_dispatcher_free(dispatcher);
    EXPECT_EQ(control::audit_now().size(), 1u) << "only the fixture's own gui record is open";
}

} // namespace
