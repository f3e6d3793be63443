// The GUI service's inside, for the view dispatcher, the runner and the test controls: its
// thread, the frames it draws, input delivery and the settle wait.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui.h"
#include "sim/core/scheduler.h"
#include "sim/gui/screen_port.h"
#include "sim/render/bitmap.h"

namespace sim::gui {

struct Frame {
    uint32_t number = 0; // 0: nothing drawn yet
    std::vector<std::string> calls;
    Bitmap pixels;
};

// Starts the GUI thread and registers the record "gui"; stop joins it.
void start();
void stop();
// Stops and joins the thread of this GUI (the device's ending, through the GUI's own part).
void stop_thread(Gui& gui);

// Queues an input event for the GUI thread, which hands it to the active view port.
void post_input(const InputEvent& event);

// The last frame drawn, and a wait for a frame newer than after (false on timeout).
Frame last_frame();
bool wait_frame_after(uint32_t after, uint32_t timeout_ms);

// The frames drawn after frame `after`, oldest first, as far back as the last RECENT_FRAMES:
// their numbers and calls, without pixels. What a watch over a stretch of time looks at (a
// frame drawn and replaced between two looks is still seen).
constexpr size_t RECENT_FRAMES = 64;
std::vector<Frame> frames_after(uint32_t after);

// Where each new frame goes, on the GUI thread (the interactive front end's picture); nullptr
// for nowhere. A sink first gets the frame drawn last, if any, from this call. The sink must
// outlive its use: set nullptr before it goes.
void set_screen_sink(ScreenSink* sink);

// Each new frame and each posted input event is also published on the device's bus
// (sim/core/observers.h: frame_drawn, input_posted).

// Work that counts as "input callback running or pending" for settle(): the view
// dispatcher's queue and its input callbacks on the app thread mark themselves here.
void activity_begin();
void activity_end();

// Waits until nothing has run or been pending for quiet_ms, at most limit_ms.
bool settle(uint32_t quiet_ms, uint32_t limit_ms);

// Held by the GUI thread around every callback it runs. Taking it elsewhere waits for a
// running callback to end and keeps new ones from starting: removal and disabling use it.
sched::Mutex& callback_mutex();

// View ports that the firmware itself owns (the view dispatcher's) stay out of the audit.
ViewPort* view_port_alloc_internal();
void view_port_free_internal(ViewPort* view_port);

// Where view models are allocated: zero-filled host blocks unless a packaged app's models must
// live in its own memory, which the package runner arranges before the app starts.
using ModelAlloc = void* (*)(size_t size);
using ModelFree = void (*)(void* model);
void set_model_memory(ModelAlloc alloc, ModelFree release);

} // namespace sim::gui
