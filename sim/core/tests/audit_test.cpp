// The audit at the end of a run: each kind of resource an app can leave behind is caught and
// named, and a clean app passes. Also the crash call's report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/control.h"

extern "C" void* furi_sim_malloc(size_t size);
extern "C" void furi_sim_free(void* block);
extern "C" int32_t demo_app(void*);

namespace {

namespace control = sim::control;

int32_t noop(void*) {
    return 0;
}

// What the leaky apps left behind stays reachable from here (every row's, when the whole table
// runs in one process), so that the host's own leak checkers do not report the leaks these
// tests make on purpose; a stray thread is joined after the audit.
// A plain array: nothing frees it at exit, before the leak checkers look.
void* kept[64];
size_t kept_count = 0;

void keep(void* leaked) {
    kept[kept_count++ % 64] = leaked;
}
FuriThread* stray_thread;

Gui* open_gui() {
    return static_cast<Gui*>(furi_record_open("gui"));
}

struct LeakCase {
    const char* name;
    control::Entry entry;
    const char* expected; // one leak line must contain this
};

const LeakCase leak_cases[] = {
    {"block",
     [](void*) -> int32_t {
         keep(furi_sim_malloc(24));
         return 0;
     },
     "block: block of 24 bytes not freed"},
    {"string",
     [](void*) -> int32_t {
         keep(furi_string_alloc());
         return 0;
     },
     "string: string not freed"},
    {"record",
     [](void*) -> int32_t {
         furi_record_open("gui");
         return 0;
     },
     "record: \"gui\" opened and not closed"},
    {"thread_not_joined",
     [](void*) -> int32_t {
         stray_thread = furi_thread_alloc_ex("stray", 512, noop, nullptr);
         furi_thread_start(stray_thread);
         return 0;
     },
     "thread join: thread \"stray\" not joined"},
    {"thread_not_freed",
     [](void*) -> int32_t {
         FuriThread* t = furi_thread_alloc_ex("kept", 512, noop, nullptr);
         furi_thread_start(t);
         furi_thread_join(t);
         keep(t);
         return 0;
     },
     "thread: thread \"kept\" not freed"},
    {"view_port_not_removed",
     [](void*) -> int32_t {
         ViewPort* port = view_port_alloc();
         keep(port);
         gui_add_view_port(open_gui(), port, GUI_LAYER_FULLSCREEN);
         furi_record_close("gui");
         return 0;
     },
     "view port in gui: view port not removed from the GUI"},
    {"view_port_not_freed",
     [](void*) -> int32_t {
         keep(view_port_alloc());
         return 0;
     },
     "view port: view port not freed"},
    {"queue",
     [](void*) -> int32_t {
         keep(furi_message_queue_alloc(8, 9));
         return 0;
     },
     "message queue: message queue not freed"},
    {"stream_buffer",
     [](void*) -> int32_t {
         keep(furi_stream_buffer_alloc(2048, 1));
         return 0;
     },
     "stream buffer: stream buffer not freed"},
    {"view",
     [](void*) -> int32_t {
         keep(view_alloc());
         return 0;
     },
     "view: view not freed"},
    {"view_dispatcher",
     [](void*) -> int32_t {
         keep(view_dispatcher_alloc());
         return 0;
     },
     "view dispatcher: view dispatcher not freed"},
};

class Audit : public ::testing::TestWithParam<LeakCase> {};

TEST_P(Audit, NamesTheLeak) {
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    control::start_app("leaky", GetParam().entry);
    ASSERT_TRUE(control::wait_app(5000));
    std::vector<std::string> leaks = control::finish();
    if (stray_thread != nullptr) {
        furi_thread_join(stray_thread);
    }
    std::string all;
    for (const std::string& leak : leaks) {
        all += leak + "\n";
    }
    EXPECT_NE(all.find(GetParam().expected), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(EachKind, Audit, ::testing::ValuesIn(leak_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AuditClean, AnAppThatReleasesEverythingIsClean) {
    ASSERT_EQ(control::boot({"--log-level", "none"}), "");
    control::start_app("demo", demo_app);
    ASSERT_TRUE(control::wait_first_frame(2000));
    control::press(INPUT_KEY_BACK);
    int32_t result = -1;
    ASSERT_TRUE(control::wait_app(5000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(control::finish(), std::vector<std::string>{});
}

// A halt (a double free, a crash) is a result: device_end_test.cpp.

} // namespace
