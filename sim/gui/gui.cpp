// The GUI service: one thread that draws the active view port into a fresh canvas whenever a
// redraw was requested, and hands input events to the active view port's input callback.
//
// Redraw requests made before a draw starts are served by that one draw. The active view port
// is the most recently added enabled one on the highest layer that has one.
#include "sim/gui/gui_service.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/gui/canvas.h"

// The draw and input fields change only under the GUI's callback lock, so a port chosen for a
// callback keeps its function and context until that callback returns. layer and added_order are
// written with Gui::mutex held as well, which active_port relies on.
struct ViewPort {
    ViewPortDrawCallback draw = nullptr;
    void* draw_context = nullptr;
    ViewPortInputCallback input = nullptr;
    void* input_context = nullptr;
    // Read by view_port_update from any thread without the callback lock.
    std::atomic<bool> enabled = true;
    std::atomic<bool> in_gui = false;
    GuiLayer layer = 0;
    uint64_t added_order = 0;
    // Set only for ports from view_port_alloc. Ports made with view_port_alloc_internal keep
    // false, and every audit call here checks it first.
    bool audited = false;
};

// A part of the device (its record "gui"); the device's ending stops its thread.
struct Gui {
    // The core is made first, so that it outlives the GUI: the ending joins the GUI's thread
    // through it.
    Gui() { sim::sched::now_ns(); }
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;
    ~Gui();

    sim::Device& device = sim::current_device(); // the device it is a part of
    std::mutex mutex; // held for bookkeeping only, never across a switch point
    // Shared by the GUI thread, frame waiters and settle, so a wake-up proves nothing by itself:
    // each waiter checks its own condition again.
    sim::sched::WaitList changed;
    std::vector<ViewPort*> ports;
    uint64_t next_order = 0;
    // A flag, not a count: any number of requests made before loop clears it lead to one draw.
    bool redraw = false;
    std::deque<InputEvent> inputs;
    bool stopping = false;
    bool running = false;
    // Counts open work: loop's current step plus each activity_begin not yet matched by
    // activity_end. settle needs it at zero.
    int busy = 0;
    uint64_t last_activity = 0; // simulated ns
    sim::gui::Frame frame;
    std::deque<sim::gui::Frame> recent; // the last frames' numbers and calls
    sim::ScreenSink* sink = nullptr;
    sim::sched::Thread thread;
    // Held while a callback runs. Where both locks are needed, this one is taken before mutex; the
    // reverse order could deadlock with draw or deliver.
    sim::sched::Mutex callbacks;
};

namespace sim::gui {
namespace {

Gui& gui() {
    return device_part<Gui>();
}

// Caller holds g.mutex.
ViewPort* active_port(Gui& g) {
    // Given enabled ports with (layer, added_order) of (0, 5), (1, 2) and (1, 4), the second beats
    // the first by layer and the third beats the second by order. Returns null when no port is
    // enabled.
    ViewPort* best = nullptr;
    for (ViewPort* port : g.ports) {
        if (!port->enabled) {
            continue;
        }
        if (best == nullptr || port->layer > best->layer ||
            (port->layer == best->layer && port->added_order > best->added_order)) {
            best = port;
        }
    }
    return best;
}

void deliver(Gui& g, InputEvent event) {
    // Taken before the port is chosen and kept through the call, so the port can't be removed, and
    // then freed, in between. The receiver is whoever is active now, not when the event was
    // posted; with no input callback there, the event is dropped.
    std::lock_guard callbacks(g.callbacks);
    ViewPort* port;
    {
        std::lock_guard lock(g.mutex);
        port = active_port(g);
    }
    if (port != nullptr && port->input != nullptr) {
        port->input(&event, port->input_context);
    }
}

void draw(Gui& g, Canvas& canvas) {
    std::lock_guard callbacks(g.callbacks);
    ViewPort* port;
    {
        std::lock_guard lock(g.mutex);
        port = active_port(g);
    }
    if (port == nullptr || port->draw == nullptr) {
        // No frame is numbered here, so the last picture stays in g.frame and wait_frame_after
        // keeps waiting.
        return;
    }
    canvas_begin(canvas);
    port->draw(&canvas, port->draw_context);
    ScreenSink* sink;
    uint32_t number;
    {
        // The frame is replaced only after the callback has ended and under one lock hold, so
        // last_frame never mixes the number, calls and pixels of different draws.
        std::lock_guard lock(g.mutex);
        g.frame.number++;
        g.frame.calls = canvas.calls;
        g.frame.pixels = canvas.pixels;
        g.recent.push_back({g.frame.number, canvas.calls, {}});
        if (g.recent.size() > RECENT_FRAMES) {
            g.recent.pop_front();
        }
        sink = g.sink;
        number = g.frame.number;
    }
    g.changed.notify_all();
    if (sink != nullptr) {
        sink->frame(number, canvas.pixels);
    }
    observers().frame_drawn.publish();
}

void loop() {
    set_thread_name("gui");
    Gui& g = gui();
    Canvas canvas;
    while (true) {
        sched::wait_until(g.changed, sched::NEVER, [&] {
            std::lock_guard lock(g.mutex);
            return g.stopping || g.redraw || !g.inputs.empty();
        });
        std::unique_lock lock(g.mutex);
        // Checked before the queue, so a stop leaves events still waiting there undelivered.
        if (g.stopping) {
            return;
        }
        // Raised in the same lock hold that takes the event or clears the redraw flag. Otherwise
        // settle could see an empty queue and no busy work just before a callback runs.
        g.busy++;
        // Input goes first, one event per pass: with three events and a redraw waiting, the three
        // are delivered and then one draw shows their combined effect.
        if (!g.inputs.empty()) {
            InputEvent event = g.inputs.front();
            g.inputs.pop_front();
            lock.unlock();
            deliver(g, event);
        } else {
            // Cleared before drawing, so a request made during the draw sets it again and gets a
            // draw of its own.
            g.redraw = false;
            lock.unlock();
            draw(g, canvas);
        }
        lock.lock();
        g.busy--;
        g.last_activity = sched::now_ns();
        lock.unlock();
        g.changed.notify_all();
    }
}

void request_redraw() {
    Gui& g = gui();
    {
        std::lock_guard lock(g.mutex);
        g.redraw = true;
    }
    g.changed.notify_all();
}

} // namespace

void start() {
    Gui& g = gui();
    {
        std::lock_guard lock(g.mutex);
        if (g.running) {
            return;
        }
        // Set before the thread exists, so that a repeated start returns above. stopping is
        // cleared because an earlier stop leaves it set, and loop would then return at once.
        g.running = true;
        g.stopping = false;
    }
    g.thread.start("gui", loop);
    record_register("gui", &g);
}

void stop() {
    stop_thread(gui());
}

void stop_thread(Gui& g) {
    {
        std::lock_guard lock(g.mutex);
        if (!g.running) {
            return;
        }
        g.stopping = true;
    }
    g.changed.notify_all();
    // Joined without the mutex, which loop needs in order to see stopping. running stays true
    // until the join ends, so a start in the meantime does nothing.
    g.thread.join();
    std::lock_guard lock(g.mutex);
    g.running = false;
}

void post_input(const InputEvent& event) {
    Gui& g = gui();
    {
        std::lock_guard lock(g.mutex);
        g.inputs.push_back(event);
    }
    observers().input_posted.publish(event);
    g.changed.notify_all();
}

Frame last_frame() {
    Gui& g = gui();
    std::lock_guard lock(g.mutex);
    return g.frame;
}

std::vector<Frame> frames_after(uint32_t after) {
    Gui& g = gui();
    std::lock_guard lock(g.mutex);
    std::vector<Frame> frames;
    for (const Frame& frame : g.recent) {
        if (frame.number > after) {
            frames.push_back(frame);
        }
    }
    return frames;
}

bool wait_frame_after(uint32_t after, uint32_t timeout_ms) {
    Gui& g = gui();
    // Returns at once if a newer frame already exists, so a number read before triggering the
    // change can't miss a quick draw.
    return sched::wait_until(g.changed, sched::deadline_after_ms(timeout_ms, false), [&] {
        std::lock_guard lock(g.mutex);
        return g.frame.number > after;
    });
}

void set_screen_sink(ScreenSink* sink) {
    Gui& g = gui();
    Frame present;
    {
        std::lock_guard lock(g.mutex);
        g.sink = sink;
        present = g.frame;
    }
    // The frame on the screen now, so that the sink shows what was drawn before it came.
    if (sink != nullptr && present.number != 0) {
        sink->frame(present.number, present.pixels);
    }
}

void activity_begin() {
    Gui& g = gui();
    std::lock_guard lock(g.mutex);
    // Wakes nobody, since more work can only make settle wait longer. Each call needs one
    // activity_end, or settle can never succeed.
    g.busy++;
}

void activity_end() {
    Gui& g = gui();
    {
        std::lock_guard lock(g.mutex);
        g.busy--;
        g.last_activity = sched::now_ns();
    }
    g.changed.notify_all();
}

bool settle(uint32_t quiet_ms, uint32_t limit_ms) {
    Gui& g = gui();
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which would overflow 32 bits.
    uint64_t quiet = static_cast<uint64_t>(quiet_ms) * 1000000u;
    uint64_t deadline = sched::deadline_after_ms(limit_ms, false);
    std::unique_lock lock(g.mutex);
    // Anything that happened just before the call counts: start the quiet window now.
    g.last_activity = std::max(g.last_activity, sched::now_ns());
    while (true) {
        uint64_t now = sched::now_ns();
        bool idle = g.busy == 0 && !g.redraw && g.inputs.empty();
        // Tested before the deadline, so a quiet window that is complete when the limit is reached
        // still counts as success.
        if (idle && now - g.last_activity >= quiet) {
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        // When idle, sleeps to the end of the quiet window: last activity at 100 ms and 20 ms of
        // quiet give 120 ms. Otherwise it looks again after at most 1 ms, even without a
        // notification.
        uint64_t next = idle ? g.last_activity + quiet : now + 1000000u;
        lock.unlock();
        g.changed.wait(std::min(next, deadline));
        lock.lock();
    }
}

} // namespace sim::gui

Gui::~Gui() {
    sim::DeviceScope scope(device);
    sim::gui::stop_thread(*this);
}

namespace sim::gui {

sched::Mutex& callback_mutex() {
    return gui().callbacks;
}

ViewPort* view_port_alloc_internal() {
    return new ViewPort;
}

void view_port_free_internal(ViewPort* view_port) {
    // Deleting a port that is still listed would leave a dangling pointer in ports for active_port
    // to follow.
    if (view_port->in_gui) {
        halt("view_port_free: view port is still in the GUI");
    }
    delete view_port;
}

} // namespace sim::gui

using sim::gui::callback_mutex;

extern "C" ViewPort* view_port_alloc(void) {
    ViewPort* port = sim::gui::view_port_alloc_internal();
    port->audited = true;
    sim::audit_acquire("view port", port, "view port not freed");
    return port;
}

extern "C" void view_port_free(ViewPort* view_port) {
    if (view_port->audited && !sim::audit_release("view port", view_port)) {
        sim::halt("view_port_free: not a live view port");
    }
    sim::gui::view_port_free_internal(view_port);
}

extern "C" void view_port_draw_callback_set(ViewPort* view_port, ViewPortDrawCallback callback,
                                            void* context) {
    // Function and context change together under the lock, so a draw never pairs a new function
    // with the old context.
    std::lock_guard callbacks(callback_mutex());
    view_port->draw = callback;
    view_port->draw_context = context;
}

extern "C" void view_port_input_callback_set(ViewPort* view_port, ViewPortInputCallback callback,
                                             void* context) {
    std::lock_guard callbacks(callback_mutex());
    view_port->input = callback;
    view_port->input_context = context;
}

extern "C" void view_port_enabled_set(ViewPort* view_port, bool enabled) {
    {
        std::lock_guard callbacks(callback_mutex());
        view_port->enabled = enabled;
    }
    // Disabling needs a redraw too, because a port beneath may now be the active one.
    sim::gui::request_redraw();
}

extern "C" void view_port_update(ViewPort* view_port) {
    // A hidden port asks for nothing. A port that is enabled but covered still causes a draw,
    // which shows the active port.
    if (view_port->in_gui && view_port->enabled) {
        sim::gui::request_redraw();
    }
}

extern "C" void gui_add_view_port(Gui* gui, ViewPort* view_port, GuiLayer layer) {
    {
        std::lock_guard callbacks(callback_mutex());
        std::lock_guard lock(gui->mutex);
        if (view_port->in_gui) {
            sim::halt("gui_add_view_port: view port is already in the GUI");
        }
        view_port->layer = layer;
        view_port->in_gui = true;
        // A fresh number on every add, so a port removed and added again comes to the front of its
        // layer.
        view_port->added_order = gui->next_order++;
        gui->ports.push_back(view_port);
    }
    if (view_port->audited) {
        sim::audit_acquire("view port in gui", view_port, "view port not removed from the GUI");
    }
    sim::gui::request_redraw();
}

extern "C" void gui_remove_view_port(Gui* gui, ViewPort* view_port) {
    {
        // Waits for a running callback to end. Once the port is off the list it can't be chosen
        // again, so after the return the caller may free the port and its context.
        std::lock_guard callbacks(callback_mutex());
        std::lock_guard lock(gui->mutex);
        std::erase(gui->ports, view_port);
        view_port->in_gui = false;
    }
    if (view_port->audited) {
        sim::audit_release("view port in gui", view_port);
    }
    sim::gui::request_redraw();
}
