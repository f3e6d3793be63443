// The guest window's host block, its heap and stacks, and the translation between guest
// addresses, host pointers and handles (see guest_memory.h for the layout).
#include "sim/fap/guest_memory.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "sim/device.h"

namespace sim::fap {
namespace {

constexpr uint8_t PAINT = 0xA5;

struct Export {
    const void* host;
    uint32_t address;
    uint32_t size;
};

struct Slot {
    bool used = false;
    size_t use = 0; // index into uses
};

struct Memory {
    std::mutex mutex;
    uint8_t* block = nullptr;
    uint32_t text_size = 0;
    uint32_t image_size = 0;
    std::vector<Export> exports;
    uint32_t export_used = 0;
    std::unordered_map<void*, uint32_t> handles;
    std::vector<void*> objects; // handle index -> object (nullptr: free)
    std::vector<uint32_t> free_handles;
    std::map<uint32_t, uint32_t> heap_free; // offset -> size
    std::unordered_map<uint32_t, uint32_t> heap_used;
    Slot slots[STACK_SLOTS];
    std::vector<StackUse> uses;
    std::vector<uint32_t> use_slot;
};

Memory& memory() {
    static Memory* instance = [] {
        auto* m = new Memory;
        void* block = mmap(nullptr, WINDOW_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) {
            halt("cannot reserve the guest's memory");
        }
        m->block = static_cast<uint8_t*>(block);
        m->heap_free[0] = HEAP_SIZE;
        return m;
    }();
    return *instance;
}

// What launch_reset also clears: tables kept elsewhere (the callback thunks' bindings).
std::mutex& table_resets_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<void (*)()>& table_resets() {
    static auto* resets = new std::vector<void (*)()>;
    return *resets;
}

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

uint32_t page_up(uint32_t size) {
    return (size + 0xFFFu) & ~0xFFFu;
}

uint32_t measure_peak(const Memory& m, uint32_t slot, uint32_t budget) {
    uint32_t bottom = STACK_AREA + slot * STACK_SLOT + GUARD_SIZE;
    const uint8_t* p = m.block + (bottom - WINDOW_BASE);
    uint32_t untouched = 0;
    while (untouched < budget && p[untouched] == PAINT) {
        ++untouched;
    }
    return budget - untouched;
}

} // namespace

uint8_t* window() {
    return memory().block;
}

bool in_window(uint32_t address, uint32_t size) {
    return host_span(address, size) != nullptr;
}

void* host_span(uint32_t address, uint32_t size) {
    if (address < WINDOW_BASE || address - WINDOW_BASE >= WINDOW_SIZE ||
        size > WINDOW_SIZE - (address - WINDOW_BASE)) {
        return nullptr;
    }
    // Every mapped run is at least a page long and holes are page aligned, so checking the ends
    // and each page boundary in between covers the span.
    uint32_t last = address + (size == 0 ? 0 : size - 1);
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

uint32_t guest_address(const void* host) {
    auto* p = static_cast<const uint8_t*>(host);
    uint8_t* block = memory().block;
    if (p < block || p >= block + WINDOW_SIZE) {
        return 0;
    }
    return WINDOW_BASE + static_cast<uint32_t>(p - block);
}

uint32_t export_data(const void* host_object, const void* bytes, uint32_t size) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    uint32_t offset = (m.export_used + 7u) & ~7u;
    if (offset + size > FIRMWARE_DATA_SIZE) {
        halt("the firmware's exported data does not fit its page");
    }
    std::memcpy(m.block + (FIRMWARE_DATA_BASE - WINDOW_BASE) + offset, bytes, size);
    m.export_used = offset + size;
    m.exports.push_back({host_object, FIRMWARE_DATA_BASE + offset, size});
    return FIRMWARE_DATA_BASE + offset;
}

uint32_t handle_of(void* object) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    auto found = m.handles.find(object);
    if (found != m.handles.end()) {
        return found->second;
    }
    uint32_t index;
    if (!m.free_handles.empty()) {
        index = m.free_handles.back();
        m.free_handles.pop_back();
        m.objects[index] = object;
    } else {
        index = static_cast<uint32_t>(m.objects.size());
        if (index >= HANDLE_MAX) {
            halt("the guest holds too many firmware objects");
        }
        m.objects.push_back(object);
    }
    uint32_t handle = HANDLE_BASE + index * HANDLE_STRIDE;
    m.handles[object] = handle;
    return handle;
}

void handle_drop(void* object) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    auto found = m.handles.find(object);
    if (found == m.handles.end()) {
        return;
    }
    uint32_t index = (found->second - HANDLE_BASE) / HANDLE_STRIDE;
    m.objects[index] = nullptr;
    m.free_handles.push_back(index);
    m.handles.erase(found);
}

void* to_host(uint32_t address, const char* what) {
    if (address == 0) {
        return nullptr;
    }
    if (void* p = host_span(address, 1)) {
        Memory& m = memory();
        std::lock_guard lock(m.mutex);
        for (const Export& e : m.exports) {
            if (address == e.address) {
                return const_cast<void*>(e.host);
            }
        }
        return p;
    }
    if (address >= HANDLE_BASE && (address - HANDLE_BASE) % HANDLE_STRIDE == 0) {
        Memory& m = memory();
        std::lock_guard lock(m.mutex);
        uint32_t index = (address - HANDLE_BASE) / HANDLE_STRIDE;
        if (index < m.objects.size() && m.objects[index] != nullptr) {
            return m.objects[index];
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08x is neither guest memory nor a firmware object",
                  what, address);
    halt(text);
}

uint32_t to_guest(const void* host) {
    if (host == nullptr) {
        return 0;
    }
    if (uint32_t address = guest_address(host)) {
        return address;
    }
    {
        Memory& m = memory();
        std::lock_guard lock(m.mutex);
        for (const Export& e : m.exports) {
            if (host == e.host) {
                return e.address;
            }
        }
    }
    return handle_of(const_cast<void*>(host));
}

const char* guest_cstr(uint32_t address, const char* what) {
    const char* start = static_cast<const char*>(host_span(address, 1));
    for (uint32_t n = 0; start != nullptr; ++n) {
        const char* p = static_cast<const char*>(host_span(address + n, 1));
        if (p == nullptr) {
            break;
        }
        if (*p == '\0') {
            return start;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08x is not a string in guest memory", what, address);
    halt(text);
}

void* guest_buffer(uint32_t address, uint32_t size, const char* what) {
    if (void* p = host_span(address, size == 0 ? 1 : size)) {
        return p;
    }
    char text[112];
    std::snprintf(text, sizeof text, "%s: %u bytes at 0x%08x are not guest memory", what, size,
                  address);
    halt(text);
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
        std::lock_guard lock(table_resets_mutex());
        resets = table_resets();
    }
    for (auto reset : resets) {
        reset();
    }
}

void on_launch_reset(void (*reset)()) {
    std::lock_guard lock(table_resets_mutex());
    table_resets().push_back(reset);
}

uint32_t heap_alloc(uint32_t size) {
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
        m.uses.push_back({thread, budget, 0});
        m.use_slot.push_back(i);
        uint32_t bottom = STACK_AREA + i * STACK_SLOT + GUARD_SIZE;
        std::memset(m.block + (bottom - WINDOW_BASE), PAINT, budget);
        return static_cast<int>(i);
    }
    return -1;
}

uint32_t stack_bottom(int slot) {
    return STACK_AREA + static_cast<uint32_t>(slot) * STACK_SLOT + GUARD_SIZE;
}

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
    use.peak = measure_peak(m, static_cast<uint32_t>(slot), use.budget);
    s.used = false;
}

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

std::vector<Region> regions() {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    std::vector<Region> out;
    uint32_t text = page_up(m.text_size);
    out.push_back({FIRMWARE_DATA_BASE, FIRMWARE_DATA_SIZE, UC_PROT_READ});
    if (text > 0) {
        out.push_back({IMAGE_BASE, text, UC_PROT_READ | UC_PROT_EXEC});
    }
    out.push_back({IMAGE_BASE + text, STACK_AREA - (IMAGE_BASE + text),
                   UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC});
    for (uint32_t i = 0; i < STACK_SLOTS; ++i) {
        out.push_back(
            {STACK_AREA + i * STACK_SLOT + GUARD_SIZE, STACK_MAX, UC_PROT_READ | UC_PROT_WRITE});
    }
    return out;
}

void set_image(uint32_t text_size, uint32_t image_size) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.text_size = text_size;
    m.image_size = image_size;
}

} // namespace sim::fap
