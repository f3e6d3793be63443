// Views with locking models, and the view dispatcher that shows one view at a time.
//
// The dispatcher owns a full-screen view port, enabled while it has a current view: the GUI
// thread draws that view through it, under the view's model lock, and its input callback queues
// events that view_dispatcher_run serves on the app's thread. A Back press that the view does not
// consume goes to the view's previous callback; VIEW_NONE ends the run.
#include <deque>
#include <map>
#include <mutex>

#include "platform/gui.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"

struct View {
    ViewDrawCallback draw = nullptr;
    ViewInputCallback input = nullptr;
    ViewNavigationCallback previous = nullptr;
    void* context = nullptr;
    void* model = nullptr;
    ViewModelType model_type = 0;
    sim::sched::Mutex model_mutex;        // may be held across a switch point
    ViewDispatcher* dispatcher = nullptr; // set while the view is added to one
};

struct ViewDispatcher {
    ViewPort* port = nullptr;
    Gui* gui = nullptr;
    std::map<uint32_t, View*> views;
    View* current = nullptr;
    bool queue_enabled = false;
    sim::sched::WaitList changed;
    std::deque<InputEvent> inputs;
};

namespace {

void* host_model_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}

// Where this device's view models live (see set_model_memory).
struct ModelMemory {
    sim::gui::ModelAlloc alloc = host_model_alloc;
    sim::gui::ModelFree free = std::free;
};

ModelMemory& model_memory() {
    return sim::device_part<ModelMemory>();
}

void dispatcher_draw(Canvas* canvas, void* context) {
    auto* dispatcher = static_cast<ViewDispatcher*>(context);
    // The GUI's callback lock is held: views change only under it, so current is stable.
    View* view = dispatcher->current;
    if (view == nullptr || view->draw == nullptr) {
        return;
    }
    if (view->model_type == VIEW_MODEL_TYPE_LOCKING) {
        std::lock_guard lock(view->model_mutex);
        view->draw(canvas, view->model);
        return;
    }
    view->draw(canvas, view->model);
}

void dispatcher_input(InputEvent* event, void* context) {
    auto* dispatcher = static_cast<ViewDispatcher*>(context);
    sim::gui::activity_begin();
    dispatcher->inputs.push_back(*event);
    dispatcher->changed.notify_all();
}

// Returns false when the run is to end.
bool handle(ViewDispatcher* dispatcher, InputEvent& event) {
    View* view;
    {
        std::lock_guard callbacks(sim::gui::callback_mutex());
        view = dispatcher->current;
    }
    if (view == nullptr) {
        return true;
    }
    bool consumed = view->input != nullptr && view->input(&event, view->context);
    if (consumed || event.key != INPUT_KEY_BACK || event.type != INPUT_TYPE_SHORT) {
        return true;
    }
    if (view->previous == nullptr) {
        return true;
    }
    uint32_t next = view->previous(view->context);
    if (next == VIEW_NONE) {
        return false;
    }
    view_dispatcher_switch_to_view(dispatcher, next);
    return true;
}

} // namespace

void sim::gui::set_model_memory(ModelAlloc alloc, ModelFree release) {
    model_memory().alloc = alloc;
    model_memory().free = release;
}

extern "C" View* view_alloc(void) {
    auto* view = new View;
    sim::audit_acquire("view", view, "view not freed");
    return view;
}

extern "C" void view_free(View* view) {
    if (view->dispatcher != nullptr) {
        sim::halt("view_free: view is still in a view dispatcher");
    }
    if (!sim::audit_release("view", view)) {
        sim::halt("view_free: not a live view");
    }
    model_memory().free(view->model);
    delete view;
}

extern "C" void view_set_draw_callback(View* view, ViewDrawCallback callback) {
    std::lock_guard callbacks(sim::gui::callback_mutex());
    view->draw = callback;
}

extern "C" void view_set_input_callback(View* view, ViewInputCallback callback) {
    view->input = callback;
}

extern "C" void view_set_previous_callback(View* view, ViewNavigationCallback callback) {
    view->previous = callback;
}

extern "C" void view_allocate_model(View* view, ViewModelType type, size_t size) {
    if (view->model != nullptr) {
        sim::halt("view_allocate_model: the view has a model already");
    }
    view->model_type = type;
    view->model = model_memory().alloc(size);
}

extern "C" void* view_get_model(View* view) {
    if (view->model_type == VIEW_MODEL_TYPE_LOCKING) {
        view->model_mutex.lock();
    }
    return view->model;
}

extern "C" void view_commit_model(View* view, bool update) {
    if (view->model_type == VIEW_MODEL_TYPE_LOCKING) {
        view->model_mutex.unlock();
    }
    if (!update) {
        return;
    }
    ViewDispatcher* dispatcher;
    {
        std::lock_guard callbacks(sim::gui::callback_mutex());
        dispatcher = view->dispatcher;
    }
    if (dispatcher != nullptr) {
        view_port_update(dispatcher->port);
    }
}

extern "C" ViewDispatcher* view_dispatcher_alloc(void) {
    auto* dispatcher = new ViewDispatcher;
    dispatcher->port = sim::gui::view_port_alloc_internal();
    view_port_draw_callback_set(dispatcher->port, dispatcher_draw, dispatcher);
    view_port_input_callback_set(dispatcher->port, dispatcher_input, dispatcher);
    // Shown only while it has a current view: no empty frame, no input that no view can take.
    view_port_enabled_set(dispatcher->port, false);
    sim::audit_acquire("view dispatcher", dispatcher, "view dispatcher not freed");
    return dispatcher;
}

extern "C" void view_dispatcher_free(ViewDispatcher* dispatcher) {
    if (!dispatcher->views.empty()) {
        sim::halt("view_dispatcher_free: views are still added");
    }
    if (dispatcher->gui != nullptr) {
        gui_remove_view_port(dispatcher->gui, dispatcher->port);
    }
    sim::gui::view_port_free_internal(dispatcher->port);
    if (!sim::audit_release("view dispatcher", dispatcher)) {
        sim::halt("view_dispatcher_free: not a live view dispatcher");
    }
    for (size_t i = 0; i < dispatcher->inputs.size(); ++i) {
        sim::gui::activity_end();
    }
    delete dispatcher;
}

extern "C" void view_dispatcher_enable_queue(ViewDispatcher* dispatcher) {
    dispatcher->queue_enabled = true;
}

extern "C" void view_dispatcher_attach_to_gui(ViewDispatcher* dispatcher, Gui* gui,
                                              ViewDispatcherType type) {
    (void)type; // every type the apps use is full screen
    dispatcher->gui = gui;
    gui_add_view_port(gui, dispatcher->port, GUI_LAYER_FULLSCREEN);
}

extern "C" void view_dispatcher_add_view(ViewDispatcher* dispatcher, uint32_t view_id, View* view) {
    std::lock_guard callbacks(sim::gui::callback_mutex());
    if (view->dispatcher != nullptr || dispatcher->views.count(view_id) != 0) {
        sim::halt("view_dispatcher_add_view: view or id already added");
    }
    dispatcher->views[view_id] = view;
    view->dispatcher = dispatcher;
}

extern "C" void view_dispatcher_switch_to_view(ViewDispatcher* dispatcher, uint32_t view_id) {
    {
        std::lock_guard callbacks(sim::gui::callback_mutex());
        auto it = dispatcher->views.find(view_id);
        if (it == dispatcher->views.end()) {
            sim::halt("view_dispatcher_switch_to_view: no view with id " + std::to_string(view_id));
        }
        dispatcher->current = it->second;
    }
    view_port_enabled_set(dispatcher->port, true);
}

extern "C" void view_dispatcher_remove_view(ViewDispatcher* dispatcher, uint32_t view_id) {
    {
        // Waits for a draw in progress; none starts while this is held.
        std::lock_guard callbacks(sim::gui::callback_mutex());
        auto it = dispatcher->views.find(view_id);
        if (it == dispatcher->views.end()) {
            sim::halt("view_dispatcher_remove_view: no view with id " + std::to_string(view_id));
        }
        bool was_current = dispatcher->current == it->second;
        if (was_current) {
            dispatcher->current = nullptr;
            view_port_enabled_set(dispatcher->port, false);
        }
        it->second->dispatcher = nullptr;
        dispatcher->views.erase(it);
    }
}

extern "C" void view_dispatcher_run(ViewDispatcher* dispatcher) {
    if (!dispatcher->queue_enabled) {
        sim::halt("view_dispatcher_run: the queue was not enabled");
    }
    while (true) {
        InputEvent event;
        sim::sched::wait_until(dispatcher->changed, sim::sched::NEVER,
                               [&] { return !dispatcher->inputs.empty(); });
        event = dispatcher->inputs.front();
        dispatcher->inputs.pop_front();
        bool go_on = handle(dispatcher, event);
        sim::gui::activity_end();
        if (!go_on) {
            return;
        }
    }
}
