// What the firmware may touch for the guest: a buffer is accepted only when all of it lies in
// one area the guest owns (its image, not .text for a write; a live heap block; a stack in use;
// exported data for a read), and a handle only as a live one of the kind asked for. Anything
// else stops the device with status 3 and one line naming the function and the argument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/device.h"
#include "sim/core/device_object.h"
#include "sim/fap/guest_memory.h"

namespace {

using sim::fap::Access;

struct Areas {
    uint32_t block = 0;
    uint32_t stack_top = 0;
    uint32_t exported = 0;
    uint32_t string = 0;
    uint32_t freed = 0;
};

// One image (a page of .text, two of the rest), a 16-byte heap block, a 1 KiB stack and an
// 8-byte export, set up once per process.
const Areas& areas() {
    static const Areas a = [] {
        Areas made;
        sim::fap::set_image(0x1000, 0x3000);
        made.block = sim::fap::heap_alloc(16);
        int slot = sim::fap::stack_acquire("test", 1024);
        made.stack_top = sim::fap::stack_top(slot);
        static const uint64_t object = 0;
        uint8_t bytes[8] = {};
        made.exported = sim::fap::export_data(&object, bytes, sizeof bytes);
        static int string_object;
        static int freed_object;
        made.string = sim::fap::handle_of(&string_object, sim::fap::Kind::string);
        made.freed = sim::fap::handle_of(&freed_object, sim::fap::Kind::message_queue);
        sim::fap::handle_drop(&freed_object);
        return made;
    }();
    return a;
}

void span(uint32_t address, uint32_t size, Access access) {
    sim::fap::guest_span(address, size, access, "f", 2);
}

TEST(GuestSpan, IsAcceptedOnlyWhollyInsideOneAreaTheGuestOwns) {
    const Areas& a = areas();
    const uint32_t text = sim::fap::IMAGE_BASE;
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t size;
        Access access;
        const char* fault; // nullptr: accepted
    };
    const Case cases[] = {
        {"TextRead", text, 64, Access::read, nullptr},
        {"TextWrite", text + 8, 4, Access::write,
         "f: argument 2: 4 bytes at 0x20001008 are not "
         "guest memory the firmware may write"},
        {"DataWrite", text + 0x1000, 0x2000, Access::write, nullptr},
        {"PastTheImage", text + 0x2ff0, 32, Access::read,
         "run past the end of the area at 0x20004000"},
        {"WholeBlock", a.block, 16, Access::write, nullptr},
        {"PastTheBlock", a.block + 8, 9, Access::write, "run past the end of the area"},
        {"FreeHeap", a.block + 64, 4, Access::read, "are not guest memory"},
        {"Stack", a.stack_top - 1024, 1024, Access::write, nullptr},
        {"AboveTheStack", a.stack_top - 4, 8, Access::write, "run past the end of the area"},
        {"Guard", a.stack_top - 1024 - 16, 8, Access::read, "are not guest memory"},
        {"ExportRead", a.exported, 8, Access::read, nullptr},
        {"ExportWrite", a.exported, 4, Access::write, "may write"},
        {"WindowEnd", 0x20720ff0u, 60000, Access::read,
         "60000 bytes at 0x20720ff0 are not guest memory"},
        {"Null", 0, 4, Access::read, "4 bytes at 0x00000000 are not guest memory"},
        {"NullOfNoBytes", 0, 0, Access::read, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault == nullptr) {
            span(c.address, c.size, c.access);
        } else {
            EXPECT_EXIT(
                {
                    sim::set_ended_hook(sim::exit_process_with);
                    span(c.address, c.size, c.access);
                },
                testing::ExitedWithCode(3), c.fault);
        }
    }
}

TEST(GuestHandle, IsAcceptedOnlyLiveAndOfTheKindAsked) {
    const Areas& a = areas();
    EXPECT_NE(sim::fap::handle_object(a.string, sim::fap::Kind::string, "f", 1), nullptr);
    struct Case {
        uint32_t value;
        sim::fap::Kind kind;
        const char* fault;
    };
    const Case cases[] = {
        {a.string, sim::fap::Kind::message_queue, "f: argument 1 is a string, not a message queue"},
        {a.freed, sim::fap::Kind::message_queue,
         "f: argument 1 is a freed message queue, not a message queue"},
        {0, sim::fap::Kind::view, "f: argument 1 is NULL, not a view"},
        {a.block, sim::fap::Kind::file, "is 0x[0-9a-f]+ \\(guest memory\\), not a file"},
        {a.exported, sim::fap::Kind::gui, "\\(the firmware's exported data\\), not the GUI record"},
        {a.string + 4, sim::fap::Kind::string, "is 0xc[0-9a-f]+, not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EXIT(
            {
                sim::set_ended_hook(sim::exit_process_with);
                sim::fap::handle_object(c.value, c.kind, "f", 1);
            },
            testing::ExitedWithCode(3), c.fault);
    }
}

// Each device has its own window, heap and handles: the same first block, written in one
// device, is untouched in the other, and a handle of one is no handle in the other.
TEST(GuestMemory, TwoDevicesShareNoWindowHeapOrHandle) {
    sim::Device first;
    sim::Device second;
    static int object;
    uint32_t block[2] = {};
    uint32_t handle = 0;
    {
        sim::DeviceScope scope(first);
        block[0] = sim::fap::heap_alloc(16);
        std::memset(sim::fap::host_span(block[0], 16), 0x5a, 16);
        handle = sim::fap::handle_of(&object, sim::fap::Kind::string);
    }
    {
        sim::DeviceScope scope(second);
        block[1] = sim::fap::heap_alloc(16);
        EXPECT_NE(sim::fap::window(), nullptr);
        EXPECT_EQ(static_cast<const uint8_t*>(sim::fap::host_span(block[1], 16))[0], 0);
        // A foreign handle halts this device, which is the device's result.
        EXPECT_THROW(sim::fap::handle_object(handle, sim::fap::Kind::string, "f", 1),
                     sim::DeviceEnded);
        EXPECT_EQ(sim::device_result().status, 3);
        EXPECT_THAT(sim::device_result().message,
                    testing::MatchesRegex(".*f: argument 1 is 0x[0-9a-f]+, not a string.*"));
    }
    EXPECT_EQ(block[0], block[1]);
    sim::DeviceScope scope(first);
    EXPECT_EQ(static_cast<const uint8_t*>(sim::fap::host_span(block[0], 16))[15], 0x5a);
    EXPECT_EQ(sim::fap::handle_object(handle, sim::fap::Kind::string, "f", 1), &object);
}

} // namespace
