// The guest window's host block, its heap and stacks, and the translation between guest
// addresses, host pointers and handles (see guest_memory.h for the layout).
#include "sim/fap/guest_memory.h"

#include "sim/fap/core_hooks.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "sim/core/device_object.h"
#include "sim/device.h"
#include "sim/fap/core.h"
#include "sim/fap/stack_moves.h"

namespace sim::fap {
namespace {

// Byte that stack_acquire fills a stack with; measure_peak takes a byte that still holds it as
// untouched. A frame that happens to store 0xA5 looks unwritten too, which is why the owner's
// recorded stack pointer is used as well.
constexpr uint8_t PAINT = 0xA5;
// A freed handle's number is given out again only after this many later frees, so that a use
// after free is reported as one instead of reaching whatever object took the number.
constexpr size_t HANDLE_QUARANTINE = 4096;

// One entry per handle index. A dropped handle keeps its entry with live false and its kind
// intact, so that describe_value can still say what the number used to name.
struct Handle {
    void* object;
    Kind kind;
    bool live;
};

// Ties a host object to the guest copy of its bytes. context_to_host and to_guest swap the two
// addresses; the contents are not synchronised after export_data's copy.
struct Export {
    const void* host;
    uint32_t address;
    uint32_t size;
};

struct Slot {
    bool used = false;
    size_t use = 0; // index into uses
    // The lowest stack pointer the owner was seen with (see stack_seen).
    std::atomic<uint32_t> lowest{UINT32_MAX};
    // The stack's top while the slot is in use, 0 when free: spans on stacks, the common case
    // of a firmware call, are checked without the lock.
    std::atomic<uint32_t> top{0};
};

// The guest's memory window and its tables: a part of the device, so that each device has a
// window of its own. The window is reserved when the part is made and given back with it.
struct Memory {
    Memory();
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    std::mutex mutex;
    uint8_t* block = nullptr;
    uint32_t text_size = 0;
    uint32_t image_size = 0;
    // Not cleared by launch_reset, so exported addresses stay valid from one launch to the next.
    std::vector<Export> exports;
    uint32_t export_used = 0;
    // Live objects only, keyed by host pointer; handle_drop erases the entry while the one in
    // objects stays.
    std::unordered_map<void*, uint32_t> handles;
    std::vector<Handle> objects; // handle index -> object
    std::deque<uint32_t> free_handles;
    // Free and used ranges are offsets from HEAP_BASE and do not overlap. No two free ranges
    // touch, because heap_free merges neighbours.
    std::map<uint32_t, uint32_t> heap_free; // offset -> size
    std::map<uint32_t, uint32_t> heap_used; // offset -> size
    Slot slots[STACK_SLOTS];
    // One entry per stack_acquire, kept after release as a history. use_slot runs parallel to it
    // and gives the slot of the entry with the same index, so both must grow together.
    std::vector<StackUse> uses;
    std::vector<uint32_t> use_slot;
};

Memory::Memory() {
    void* reserved = mmap(nullptr, WINDOW_SIZE, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        halt("cannot reserve the guest's memory");
    }
    block = static_cast<uint8_t*>(reserved);
    heap_free[0] = HEAP_SIZE;
}

Memory::~Memory() {
    munmap(block, WINDOW_SIZE);
}

Memory& memory() {
    return device_part<Memory>();
}

// What launch_reset also clears: tables kept elsewhere (the callback thunks' bindings), each
// registered once per device, when its part is made.
struct TableResets {
    std::mutex mutex;
    std::vector<void (*)()> resets;
};

TableResets& table_resets() {
    return device_part<TableResets>();
}

// Splits an address in the stack area into its slot and the offset within it: STACK_AREA + 2 *
// STACK_SLOT + 8 gives slot 2, offset 8. Offsets below GUARD_SIZE are the guard. On false the
// outputs are left unset.
bool slot_of(uint32_t address, uint32_t& slot, uint32_t& offset) {
    if (address < STACK_AREA || address >= STACK_AREA + STACK_SLOTS * STACK_SLOT) {
        return false;
    }
    slot = (address - STACK_AREA) / STACK_SLOT;
    offset = (address - STACK_AREA) % STACK_SLOT;
    return true;
}

// Mapped parts of the window: the stacks' guards are holes, the image's unused tail is not.
bool mapped(uint32_t address) {
    uint32_t slot;
    uint32_t offset;
    if (slot_of(address, slot, offset)) {
        return offset >= GUARD_SIZE;
    }
    return address >= WINDOW_BASE && address < STACK_AREA;
}

// Rounds up to whole 4 KiB pages: 0x1800 becomes 0x2000, 0x1000 stays, 0 stays 0.
uint32_t page_up(uint32_t size) {
    return (size + 0xFFFu) & ~0xFFFu;
}

// The owner's frames reach from the top down to the lowest stack pointer it was seen with, and
// below that as far as written bytes continue without a painted run as long as the checked
// stack step: a frame without a checked step leaves no larger hole, so bytes farther down were
// written by someone else (another thread through a pointer) and are not this thread's use.
uint32_t measure_peak(const Memory& m, uint32_t slot, uint32_t budget) {
    uint32_t bottom = STACK_AREA + slot * STACK_SLOT + GUARD_SIZE;
    uint32_t top = bottom + budget;
    // The clamp keeps the scan inside this stack even when the recorded pointer lies outside it,
    // as it can after the guest has moved its stack pointer elsewhere.
    uint32_t lowest = std::clamp(m.slots[slot].lowest.load(std::memory_order_relaxed), bottom, top);
    const uint8_t* p = m.block + (bottom - WINDOW_BASE);
    uint32_t reached = lowest;
    uint32_t painted = 0;
    for (uint32_t a = lowest; a > bottom && painted < STACK_STEP_CHECKED;) {
        --a;
        if (p[a - bottom] != PAINT) {
            reached = a;
            painted = 0;
        } else {
            ++painted;
        }
    }
    return top - reached;
}

} // namespace

uint8_t* window() {
    return memory().block;
}

bool in_window(uint32_t address, uint32_t size) {
    return host_span(address, size) != nullptr;
}

// Checks only that the span lies in mapped parts of the window, not that it belongs to a live heap
// block or a stack in use; guest_span does that. A size of 0 still needs address itself to be
// mapped.
void* host_span(uint32_t address, uint32_t size) {
    // The size is compared with the room left rather than added to the address, so a huge size
    // can't wrap around and pass.
    if (address < WINDOW_BASE || address - WINDOW_BASE >= WINDOW_SIZE ||
        size > WINDOW_SIZE - (address - WINDOW_BASE)) {
        return nullptr;
    }
    // Every mapped run is at least a page long and holes are page aligned, so checking the ends
    // and each page boundary in between covers the span.
    uint32_t last = address + (size == 0 ? 0 : size - 1);
    // Steps to the start of the next page, from 0x1234 to 0x2000 for example, and leaves the loop
    // before stepping past the page that holds the last byte.
    for (uint32_t a = address;; a = (a | 0xFFFu) + 1) {
        if (!mapped(a)) {
            return nullptr;
        }
        if ((a | 0xFFFu) >= last) {
            break;
        }
    }
    if (!mapped(last)) {
        return nullptr;
    }
    return memory().block + (address - WINDOW_BASE);
}

// The reverse of host_span's arithmetic, without its check for holes. 0 means the pointer is
// outside the block, which to_guest relies on to try its other lookups.
uint32_t guest_address(const void* host) {
    auto* p = static_cast<const uint8_t*>(host);
    uint8_t* block = memory().block;
    if (p < block || p >= block + WINDOW_SIZE) {
        return 0;
    }
    return WINDOW_BASE + static_cast<uint32_t>(p - block);
}

// Copies size bytes into the firmware data page and remembers host_object as what the guest
// address stands for. The object and the bytes may be different things: the guest reads the bytes,
// while the firmware gets host_object back from context_to_host.
uint32_t export_data(const void* host_object, const void* bytes, uint32_t size) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    // Starts each export on an 8-byte boundary: with 5 bytes used, the next one goes to offset 8.
    uint32_t offset = (m.export_used + 7u) & ~7u;
    if (offset + size > FIRMWARE_DATA_SIZE) {
        halt("the firmware's exported data does not fit its page");
    }
    std::memcpy(m.block + (FIRMWARE_DATA_BASE - WINDOW_BASE) + offset, bytes, size);
    m.export_used = offset + size;
    m.exports.push_back({host_object, FIRMWARE_DATA_BASE + offset, size});
    return FIRMWARE_DATA_BASE + offset;
}

namespace {

struct KindName {
    const char* article;
    const char* noun;
};

// Article and noun are kept apart so that describe_value can put a word between them, as in "a
// freed view port".
KindName names_of(Kind kind) {
    switch (kind) {
    case Kind::string:
        return {"a ", "string"};
    case Kind::message_queue:
        return {"a ", "message queue"};
    case Kind::thread:
        return {"a ", "thread"};
    case Kind::stream_buffer:
        return {"a ", "stream buffer"};
    case Kind::view_port:
        return {"a ", "view port"};
    case Kind::view:
        return {"a ", "view"};
    case Kind::view_dispatcher:
        return {"a ", "view dispatcher"};
    case Kind::gui:
        return {"the ", "GUI record"};
    case Kind::storage:
        return {"the ", "storage record"};
    case Kind::notification:
        return {"the ", "notification record"};
    case Kind::file:
        return {"a ", "file"};
    case Kind::canvas:
        return {"a ", "canvas"};
    }
    return {"an ", "object"};
}

} // namespace

std::string kind_name(Kind kind) {
    KindName n = names_of(kind);
    return std::string(n.article) + n.noun;
}

// Returns the object's existing handle if it has one, so an object has a single number until
// handle_drop; the kind is the one given when the handle was made. Index 3 becomes HANDLE_BASE + 3
// * HANDLE_STRIDE.
uint32_t handle_of(void* object, Kind kind) {
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        auto found = m.handles.find(object);
        if (found != m.handles.end()) {
            return found->second;
        }
        // HANDLE_MAX stands for no index found and leads to the fault below.
        uint32_t index = HANDLE_MAX;
        // Numbers are reused oldest first, and only while more than HANDLE_QUARANTINE are waiting:
        // with exactly 4096 freed, a new entry is appended instead. Once the table is full, the
        // guest faults even though quarantined numbers remain.
        if (m.free_handles.size() > HANDLE_QUARANTINE) {
            index = m.free_handles.front();
            m.free_handles.pop_front();
            m.objects[index] = {object, kind, true};
        } else if (m.objects.size() < HANDLE_MAX) {
            index = static_cast<uint32_t>(m.objects.size());
            m.objects.push_back({object, kind, true});
        }
        if (index < HANDLE_MAX) {
            uint32_t handle = HANDLE_BASE + index * HANDLE_STRIDE;
            m.handles[object] = handle;
            return handle;
        }
    }
    // Raised after the lock's scope has ended. No value is returned after it, so guest_fault must
    // not return.
    guest_fault("the guest holds too many firmware objects");
}

// Must run before the object's host address can be used again; otherwise handle_of would find the
// old entry and give a new object the old number. An object without a handle is ignored, so a
// second drop does nothing.
void handle_drop(void* object) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    auto found = m.handles.find(object);
    if (found == m.handles.end()) {
        return;
    }
    uint32_t index = (found->second - HANDLE_BASE) / HANDLE_STRIDE;
    m.objects[index].live = false;
    m.free_handles.push_back(index);
    m.handles.erase(found);
}

namespace {

// The handle table's entry for value, or nullptr when value is no handle number.
const Handle* entry_of(Memory& m, uint32_t value) {
    if (value < HANDLE_BASE || (value - HANDLE_BASE) % HANDLE_STRIDE != 0) {
        return nullptr;
    }
    uint32_t index = (value - HANDLE_BASE) / HANDLE_STRIDE;
    return index < m.objects.size() ? &m.objects[index] : nullptr;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace

// Words a guest value for fault messages. It takes the mutex itself, so it must not be called with
// the mutex held.
std::string describe_value(uint32_t value) {
    if (value == 0) {
        return "NULL";
    }
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        if (const Handle* h = entry_of(m, value)) {
            return h->live ? kind_name(h->kind) : std::string("a freed ") + names_of(h->kind).noun;
        }
        for (const Export& e : m.exports) {
            if (value >= e.address && value < e.address + e.size) {
                return hex(value) + " (the firmware's exported data)";
            }
        }
    }
    if (value >= WINDOW_BASE && value - WINDOW_BASE < WINDOW_SIZE) {
        return hex(value) + " (guest memory)";
    }
    return hex(value);
}

// Turns a handle argument into its host object, or faults naming the function and the argument. A
// live handle of another kind is refused like a freed one, so callers may cast the result to the
// type that belongs to kind.
void* handle_object(uint32_t value, Kind kind, const char* function, unsigned argument) {
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        const Handle* h = entry_of(m, value);
        if (h != nullptr && h->live && h->kind == kind) {
            return h->object;
        }
    }
    // The lock is released by now because describe_value locks the same non-recursive mutex.
    guest_fault(std::string(function) + ": argument " + std::to_string(argument) + " is " +
                describe_value(value) + ", not " + kind_name(kind));
}

// Converts an opaque context word that the guest passes through the firmware. Unlike handle_object
// it never faults: a word such as 5 that matches nothing comes back as the pointer value 5, and
// to_guest turns it into 5 again.
void* context_to_host(uint32_t value) {
    if (value == 0) {
        return nullptr;
    }
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        // Looked up before host_span because an export's address is also valid window memory:
        // host_span would return the guest copy instead of the firmware's own object. Only the
        // exact start address counts.
        for (const Export& e : m.exports) {
            if (value == e.address) {
                return const_cast<void*>(e.host);
            }
        }
        if (const Handle* h = entry_of(m, value); h != nullptr && h->live) {
            return h->object;
        }
    }
    if (void* p = host_span(value, 1)) {
        return p;
    }
    return reinterpret_cast<void*>(uintptr_t{value});
}

// The way back from context_to_host. Window pointers come first, then small plain values, then
// exports and handles; an object that is in neither table halts the program.
uint32_t to_guest(const void* host) {
    if (host == nullptr) {
        return 0;
    }
    if (uint32_t address = guest_address(host)) {
        return address;
    }
    if (reinterpret_cast<uintptr_t>(host) <= UINT32_MAX) {
        // A context word that was never a host object (see context_to_host).
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host));
    }
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (const Export& e : m.exports) {
        if (host == e.host) {
            return e.address;
        }
    }
    auto found = m.handles.find(const_cast<void*>(host));
    if (found != m.handles.end()) {
        return found->second;
    }
    halt("the firmware handed the guest an object it never gave it");
}

const void* exported_object(uint32_t address) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (const Export& e : m.exports) {
        if (address == e.address) {
            return e.host;
        }
    }
    return nullptr;
}

namespace {

// The end of the area of guest memory the firmware may touch that holds address, or 0.
uint32_t area_end(Memory& m, uint32_t address, Access access) {
    uint32_t slot;
    uint32_t offset;
    if (slot_of(address, slot, offset)) {
        uint32_t top = m.slots[slot].top.load(std::memory_order_acquire);
        return offset >= GUARD_SIZE && address < top ? top : 0;
    }
    if (address >= HEAP_BASE && address < HEAP_BASE + HEAP_SIZE) {
        // Finds the used block with the highest offset not above the address. With blocks at 0 (16
        // bytes) and 32 (8 bytes), offset 20 steps back to the block at 0, which ends at 16, so
        // the address is refused.
        auto block = m.heap_used.upper_bound(address - HEAP_BASE);
        if (block == m.heap_used.begin()) {
            return 0;
        }
        --block;
        uint32_t end = HEAP_BASE + block->first + block->second;
        return address < end ? end : 0;
    }
    if (address >= IMAGE_BASE && address < IMAGE_BASE + m.image_size) {
        // The firmware may not write to the pages that regions() maps without write permission.
        // Text is rounded up to whole pages: a text size of 0x1800 makes the first 0x2000 bytes of
        // the image read-only.
        if (access == Access::write && address < IMAGE_BASE + page_up(m.text_size)) {
            return 0;
        }
        return IMAGE_BASE + m.image_size;
    }
    if (access == Access::read) {
        for (const Export& e : m.exports) {
            if (address >= e.address && address < e.address + e.size) {
                return e.address + e.size;
            }
        }
    }
    return 0;
}

} // namespace

// Number of bytes readable from address to the end of its area, 0 when it is in none.
uint32_t readable_from(uint32_t address) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    uint32_t end = area_end(m, address, Access::read);
    return end == 0 ? 0 : end - address;
}

void* guest_span(uint32_t address, uint32_t size, Access access, const char* function,
                 unsigned argument) {
    if (size == 0) {
        return window();
    }
    Memory& m = memory();
    uint32_t end;
    uint32_t slot;
    uint32_t offset;
    if (slot_of(address, slot, offset)) {
        end = area_end(m, address, access);
    } else {
        std::lock_guard lock(m.mutex);
        end = area_end(m, address, access);
    }
    if (end != 0 && size <= end - address) {
        if (auto* seen = core_hooks().guest_span; seen != nullptr) {
            seen(address, size);
        }
        return m.block + (address - WINDOW_BASE);
    }
    std::string what = std::to_string(size) + " bytes at " + hex(address);
    std::string why = end != 0                  ? "run past the end of the area at " + hex(end)
                      : access == Access::write ? "are not guest memory the firmware may write"
                                                : "are not guest memory";
    guest_fault(std::string(function) + ": argument " + std::to_string(argument) + ": " + what +
                " " + why);
}

// The terminator must lie in the same area as the start, so the search never leaves the heap
// block, stack, image or export that holds the string. start is read only once room is known to be
// nonzero.
const char* guest_cstr(uint32_t address, const char* function, unsigned argument) {
    uint32_t room = readable_from(address);
    const char* start = reinterpret_cast<const char*>(memory().block) + (address - WINDOW_BASE);
    if (room != 0 && std::memchr(start, '\0', room) != nullptr) {
        return start;
    }
    guest_fault(std::string(function) + ": argument " + std::to_string(argument) + " is " +
                describe_value(address) +
                (room == 0 ? ", not a string" : ", a string that runs out of guest memory"));
}

void launch_reset() {
    Memory& m = memory();
    {
        std::lock_guard lock(m.mutex);
        m.handles.clear();
        m.objects.clear();
        m.free_handles.clear();
        m.heap_free.clear();
        m.heap_used.clear();
        m.heap_free[0] = HEAP_SIZE;
    }
    // Blocks are zeroed when they are handed out; what the last start left there goes now so
    // that nothing of it can be read through a stray pointer either.
    madvise(m.block + (HEAP_BASE - WINDOW_BASE), HEAP_SIZE, MADV_DONTNEED);
    std::vector<void (*)()> resets;
    {
        TableResets& tables = table_resets();
        std::lock_guard lock(tables.mutex);
        resets = tables.resets;
    }
    for (auto reset : resets) {
        reset();
    }
}

void on_launch_reset(void (*reset)()) {
    TableResets& tables = table_resets();
    std::lock_guard lock(tables.mutex);
    tables.resets.push_back(reset);
}

// First fit from the lowest offset, returning 0 when no free range is large enough. With 64 bytes
// free at offset 0, a request for 13 takes 16 and leaves 48 free at offset 16.
uint32_t heap_alloc(uint32_t size) {
    // Rounding to 8 keeps every block's offset a multiple of 8, and a request for 0 bytes still
    // gets a block of its own. For sizes near the 32-bit limit the sum wraps, but the next check
    // rejects those before need is used.
    uint32_t need = (size == 0 ? 8u : (size + 7u) & ~7u);
    if (size > HEAP_SIZE) {
        return 0;
    }
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (auto it = m.heap_free.begin(); it != m.heap_free.end(); ++it) {
        if (it->second < need) {
            continue;
        }
        uint32_t offset = it->first;
        uint32_t left = it->second - need;
        m.heap_free.erase(it);
        if (left > 0) {
            m.heap_free[offset + need] = left;
        }
        m.heap_used[offset] = need;
        std::memset(m.block + (HEAP_BASE - WINDOW_BASE) + offset, 0, need);
        return HEAP_BASE + offset;
    }
    return 0;
}

// Returns the block's rounded size, or 0 if address is not the start of a used block, which covers
// NULL, a second free and a pointer into the middle of one.
uint32_t heap_free(uint32_t address) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    if (address < HEAP_BASE) {
        return 0;
    }
    auto used = m.heap_used.find(address - HEAP_BASE);
    if (used == m.heap_used.end()) {
        return 0;
    }
    uint32_t offset = used->first;
    uint32_t size = used->second;
    const uint32_t freed = size;
    m.heap_used.erase(used);
    auto next = m.heap_free.lower_bound(offset);
    // Absorbs the free range behind first, so that the one in front can then take the combined
    // size. With 16 bytes free at 0 and at 48, freeing 32 bytes at 16 first makes 48 bytes, then a
    // single range of 64 at 0.
    if (next != m.heap_free.end() && next->first == offset + size) {
        size += next->second;
        next = m.heap_free.erase(next);
    }
    if (next != m.heap_free.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            previous->second += size;
            return freed;
        }
    }
    m.heap_free[offset] = size;
    return freed;
}

// Takes the first free slot and returns its index, or -1 for a budget of 0, one above STACK_MAX,
// or when all slots are in use. The bottom is fixed just above the guard, so the budget decides
// where the top is.
int stack_acquire(const std::string& thread, uint32_t budget) {
    if (budget == 0 || budget > STACK_MAX) {
        return -1;
    }
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (uint32_t i = 0; i < STACK_SLOTS; ++i) {
        if (m.slots[i].used) {
            continue;
        }
        m.slots[i].used = true;
        m.slots[i].use = m.uses.size();
        // Starting at the top means no use until stack_seen reports a lower pointer.
        m.slots[i].lowest.store(STACK_AREA + i * STACK_SLOT + GUARD_SIZE + budget,
                                std::memory_order_relaxed);
        m.slots[i].top.store(STACK_AREA + i * STACK_SLOT + GUARD_SIZE + budget,
                             std::memory_order_release);
        m.uses.push_back({thread, budget, 0});
        m.use_slot.push_back(i);
        uint32_t bottom = STACK_AREA + i * STACK_SLOT + GUARD_SIZE;
        // Repainting wipes the previous owner's bytes, which would otherwise count towards this
        // thread's peak.
        std::memset(m.block + (bottom - WINDOW_BASE), PAINT, budget);
        return static_cast<int>(i);
    }
    return -1;
}

// Called without the lock. Load and store are separate steps, so a slot's stack pointer must be
// reported by one thread at a time or a lower value could be lost.
void stack_seen(int slot, uint32_t sp) {
    std::atomic<uint32_t>& lowest = memory().slots[slot].lowest;
    if (sp < lowest.load(std::memory_order_relaxed)) {
        lowest.store(sp, std::memory_order_relaxed);
    }
}

uint32_t stack_bottom(int slot) {
    return STACK_AREA + static_cast<uint32_t>(slot) * STACK_SLOT + GUARD_SIZE;
}

// The budget is looked up through the slot's latest use, so the slot must have been acquired
// before.
uint32_t stack_top(int slot) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    return stack_bottom(slot) + m.uses[m.slots[slot].use].budget;
}

void stack_release(int slot) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    Slot& s = m.slots[slot];
    StackUse& use = m.uses[s.use];
    // Measured under the same lock that frees the slot, before another thread can acquire and
    // repaint it.
    use.peak = measure_peak(m, static_cast<uint32_t>(slot), use.budget);
    s.used = false;
    s.top.store(0, std::memory_order_release);
}

// Released stacks report the peak stored at release; those still in use are measured now, into the
// copy only.
std::vector<StackUse> stack_uses() {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    std::vector<StackUse> uses = m.uses;
    for (uint32_t i = 0; i < STACK_SLOTS; ++i) {
        if (m.slots[i].used) {
            StackUse& use = uses[m.slots[i].use];
            use.peak = measure_peak(m, i, use.budget);
        }
    }
    return uses;
}

// Searches from the newest use backwards, so it names the slot's latest owner, even one that has
// already released it. Guard addresses count as part of the slot.
bool stack_owner(uint32_t address, std::string& thread) {
    uint32_t slot;
    uint32_t offset;
    if (!slot_of(address, slot, offset)) {
        return false;
    }
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (size_t i = m.uses.size(); i-- > 0;) {
        if (m.use_slot[i] == slot) {
            thread = m.uses[i].thread;
            return true;
        }
    }
    return false;
}

// True for any address in a slot's guard, including a slot that was never used; the name is then
// "?".
bool stack_guard_hit(uint32_t address, std::string& thread) {
    uint32_t slot;
    uint32_t offset;
    if (!slot_of(address, slot, offset)) {
        return false;
    }
    // A thread's stack may only grow down to its budget: the guard is the page below, plus
    // whatever of the slot lies between the page and the budget's bottom (none: the bottom is
    // fixed right above the guard).
    if (offset >= GUARD_SIZE) {
        return false;
    }
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    for (size_t i = m.uses.size(); i-- > 0;) {
        if (m.use_slot[i] == slot) {
            thread = m.uses[i].thread;
            return true;
        }
    }
    // GCC 12 misreads a literal assignment here (-Wrestrict); the slot was never used.
    thread.assign(1, '?');
    return true;
}

// The memory map with its permissions. It depends on the sizes given to set_image. Guards are left
// out, so touching one is an access to unmapped memory, and each stack is mapped at STACK_MAX
// whatever its budget.
std::vector<Region> regions() {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    std::vector<Region> out;
    uint32_t text = page_up(m.text_size);
    out.push_back({FIRMWARE_DATA_BASE, FIRMWARE_DATA_SIZE, UC_PROT_READ});
    // Without text there is nothing to protect, and an empty region is left out.
    if (text > 0) {
        out.push_back({IMAGE_BASE, text, UC_PROT_READ | UC_PROT_EXEC});
    }
    // Everything from the end of the text pages to the stacks, so image data and heap are writable
    // and executable as well.
    out.push_back({IMAGE_BASE + text, STACK_AREA - (IMAGE_BASE + text),
                   UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC});
    for (uint32_t i = 0; i < STACK_SLOTS; ++i) {
        out.push_back(
            {STACK_AREA + i * STACK_SLOT + GUARD_SIZE, STACK_MAX, UC_PROT_READ | UC_PROT_WRITE});
    }
    return out;
}

// Both sizes count from IMAGE_BASE, so image_size includes the text. area_end and regions() both
// read them, so they should be set before guest memory is mapped or checked.
void set_image(uint32_t text_size, uint32_t image_size) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.text_size = text_size;
    m.image_size = image_size;
}

uint32_t image_text_size() {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    return m.text_size;
}

} // namespace sim::fap
