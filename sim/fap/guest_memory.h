// The guest's 32-bit world as every emulated core sees it, and the one place that turns guest
// addresses into host objects and back.
//
// One host block backs the guest window; every core maps it with uc_mem_map_ptr, so firmware
// code reads and writes guest memory through plain host pointers. Window layout, from its base:
// the firmware's exported data (read-only), the package image (.text read/execute, then its
// other sections), the guest heap, and the thread stacks, each slot with an unmapped guard
// below it. Outside the window: the import stubs' page, the port register block as a device
// region, and handles, which stand for firmware objects (strings, threads, view ports, ...)
// whose host addresses do not fit in 32 bits and which the guest must never dereference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::fap {

constexpr uint32_t STUB_BASE = 0x10000000u;
constexpr uint32_t STUB_PAGE_SIZE = 0x1000u;
// Guest code returns here when a function the firmware called has finished; no stub lives
// there, so the import hook never sees it.
constexpr uint32_t RETURN_ADDRESS = STUB_BASE + STUB_PAGE_SIZE - 4;
constexpr uint32_t MAX_IMPORTS = (STUB_PAGE_SIZE - 4) / 4;

constexpr uint32_t WINDOW_BASE = 0x20000000u;
constexpr uint32_t FIRMWARE_DATA_BASE = WINDOW_BASE;
constexpr uint32_t FIRMWARE_DATA_SIZE = 0x1000u;
constexpr uint32_t IMAGE_BASE = FIRMWARE_DATA_BASE + FIRMWARE_DATA_SIZE;
constexpr uint32_t IMAGE_MAX = 0x100000u;
constexpr uint32_t HEAP_BASE = IMAGE_BASE + IMAGE_MAX;
constexpr uint32_t HEAP_SIZE = 0x400000u;
constexpr uint32_t STACK_AREA = HEAP_BASE + HEAP_SIZE;
constexpr uint32_t GUARD_SIZE = 0x1000u;
constexpr uint32_t STACK_MAX = 0x10000u;
constexpr uint32_t STACK_SLOT = GUARD_SIZE + STACK_MAX;
constexpr uint32_t STACK_SLOTS = 32;
constexpr uint32_t WINDOW_SIZE = STACK_AREA - WINDOW_BASE + STACK_SLOTS * STACK_SLOT;

// Port C's register block at the processor's own address; reads come from the simulated port.
constexpr uint32_t PORT_CBASE = 0x48000800u;
constexpr uint32_t PORT_BLOCK_SIZE = 0x400u;

constexpr uint32_t HANDLE_BASE = 0xC0000000u;
constexpr uint32_t HANDLE_STRIDE = 16;
constexpr uint32_t HANDLE_MAX = 0x100000u;

// The host block behind the window (allocated on first use, zero-filled).
uint8_t* window();
bool in_window(uint32_t address, uint32_t size);
// The host address of guest memory, or nullptr when [address, address + size) is not all inside
// the window's mapped parts.
void* host_span(uint32_t address, uint32_t size);
// The guest address of a host pointer into the window; 0 when it is not in it.
uint32_t guest_address(const void* host);

// Firmware data the package imports by name: a guest copy in the firmware's page stands for
// the host object when the guest passes its address back.
uint32_t export_data(const void* host_object, const void* bytes, uint32_t size);

// What a handle stands for. Every firmware object the guest holds is one of these; an
// argument of another kind is a fault, as the device would misread the object.
enum class Kind : uint8_t {
    string,
    message_queue,
    thread,
    stream_buffer,
    view_port,
    view,
    view_dispatcher,
    gui,
    storage,
    notification,
    file,
    canvas,
};
// "a string", "a message queue", ... as fault reports name them.
std::string kind_name(Kind kind);

// Firmware objects seen by the guest as 32-bit handles, each with its kind. The same object
// always gets the same handle while it lives.
uint32_t handle_of(void* object, Kind kind);
// The object is gone: its handle now reads as a freed one (and is not handed out again soon).
void handle_drop(void* object);
// The object behind a handle of that kind. Anything else (null, another kind, a freed
// handle, guest memory, a forged value) stops the device with a report naming the function,
// the argument and what it was.
void* handle_object(uint32_t value, Kind kind, const char* function, unsigned argument);
// What a guest word is, for reports: "NULL", "a message queue", "a freed string",
// "0x20001000 (guest memory)", ...
std::string describe_value(uint32_t value);

// A context word the firmware only stores and hands back: guest memory, exports and handles
// become their host objects (so the firmware's checks on them still apply), and any other
// value travels unchanged inside the pointer, as the device would keep it.
void* context_to_host(uint32_t value);
// The guest's view of a host pointer the firmware passes back: guest memory and exports by
// address, a travelling word as itself, a firmware object by its handle.
uint32_t to_guest(const void* host);

// Guest memory the firmware may read or write for the guest: its image's sections (.text not
// for writing), its live heap blocks, the stacks in use and, for reading, the exported data.
enum class Access : uint8_t { read, write };
// The host address of [address, address + size) when all of it lies in one such area;
// otherwise the device stops with a report naming the function and the argument. A zero size
// accepts any address.
void* guest_span(uint32_t address, uint32_t size, Access access, const char* function,
                 unsigned argument);
// A zero-terminated string lying wholly in readable guest memory, likewise.
const char* guest_cstr(uint32_t address, const char* function, unsigned argument);
// The length of the readable area that starts at address (0 when there is none).
uint32_t readable_from(uint32_t address);
// The exported object whose copy starts at address, or nullptr.
const void* exported_object(uint32_t address);

// A start of the package begins with none of the last start's state: an empty heap, no handles,
// and every table registered with on_launch_reset cleared. The image is copied afresh by the
// caller. Call with no guest code running.
void launch_reset();
// Registers a table's reset with the calling device's launch_reset (once per table and device:
// when the table's part is made).
void on_launch_reset(void (*reset)());

// The guest heap: zero-filled 8-aligned blocks; 0 when it is exhausted.
uint32_t heap_alloc(uint32_t size);
// Returns the block's size, or 0 when address is not the start of a live block.
uint32_t heap_free(uint32_t address);
// The guest heap's size: no allocation, string or buffer the guest asks for can be larger.
constexpr uint32_t GUEST_MEMORY_LIMIT = HEAP_SIZE;

// Thread stacks: a slot per host thread that runs guest code, painted so that the peak use can
// be read back, with an unmapped guard below the budget.
struct StackUse {
    std::string thread;
    uint32_t budget = 0;
    uint32_t peak = 0;
};
// Returns the slot index, or -1 when every slot is taken or the budget exceeds STACK_MAX.
int stack_acquire(const std::string& thread, uint32_t budget);
uint32_t stack_top(int slot);
uint32_t stack_bottom(int slot);
// The slot's owner runs with this stack pointer (at an entry, a firmware call, a large stack
// move): the peak counts the owner's frames from the lowest one seen, not bytes another thread
// wrote farther down.
void stack_seen(int slot, uint32_t sp);
// Records the slot's peak use and frees it.
void stack_release(int slot);
// Every stack released so far and every one still in use, in the order they were taken.
std::vector<StackUse> stack_uses();
// When address lies in a slot's guard (or below the budget), the name of the slot's thread.
bool stack_guard_hit(uint32_t address, std::string& thread);
// The thread whose stack slot holds address (in use or not); false outside the stacks.
bool stack_owner(uint32_t address, std::string& thread);

// The parts of the window each core maps, with their protection (UC_PROT_* bits).
struct Region {
    uint32_t address;
    uint32_t size;
    uint32_t prot;
};
std::vector<Region> regions();
// Sets the image's extent once it is placed: text [IMAGE_BASE, IMAGE_BASE + text_size) is
// read/execute, the rest read/write.
void set_image(uint32_t text_size, uint32_t image_size);
// The placed image's code size, as set_image was given it.
uint32_t image_text_size();

} // namespace sim::fap
