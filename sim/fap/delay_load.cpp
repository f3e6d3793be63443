// The uc_* and cs_* functions the package runner calls, defined here with the libraries' own
// declarations: each forwards to the function of that name in libunicorn or libcapstone, which
// are opened with dlopen the first time any of them (or load_engines) is needed. Nothing links
// the libraries, so a process that never runs a package never maps or relocates them.
//
// Every definition here is hidden (see HIDE below): were one exported from the executable, the
// library's own calls to its exported functions could bind to it instead, and call themselves.
#include "sim/fap/delay_load.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <cstdarg>
#include <cstring>

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

namespace {

#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)
// The sonames this build's headers describe.
constexpr const char* UNICORN_FILE = "libunicorn.so." STRINGIFY(UC_API_MAJOR);
constexpr const char* CAPSTONE_FILE = "libcapstone.so." STRINGIFY(CS_API_MAJOR);

// Every function of each library that is called anywhere in the package runner. A call to one
// not listed here fails the link (nothing else defines it), which is where to add it.
#define UNICORN_CALLS(X)                                                                           \
    X(uc_open)                                                                                     \
    X(uc_close)                                                                                    \
    X(uc_strerror)                                                                                 \
    X(uc_ctl)                                                                                      \
    X(uc_reg_read)                                                                                 \
    X(uc_reg_write)                                                                                \
    X(uc_reg_read_batch)                                                                           \
    X(uc_reg_write_batch)                                                                          \
    X(uc_mem_read)                                                                                 \
    X(uc_mem_write)                                                                                \
    X(uc_mem_map_ptr)                                                                              \
    X(uc_mmio_map)                                                                                 \
    X(uc_hook_add)                                                                                 \
    X(uc_emu_start)                                                                                \
    X(uc_emu_stop)
#define CAPSTONE_CALLS(X)                                                                          \
    X(cs_open)                                                                                     \
    X(cs_close)                                                                                    \
    X(cs_option)                                                                                   \
    X(cs_disasm)                                                                                   \
    X(cs_disasm_iter)                                                                              \
    X(cs_malloc)                                                                                   \
    X(cs_free)

// The headers declare these functions with default visibility, which an attribute on the
// definition may not contradict; the assembler's directive marks the symbols hidden instead.
#define HIDE(name) asm(".hidden " #name);
UNICORN_CALLS(HIDE)
CAPSTONE_CALLS(HIDE)

// The libraries' functions, found once. Either every pointer is set and error is empty, or
// none is and error says why.
struct Engines {
    std::string error;
#define SLOT(name) decltype(&::name) name = nullptr;
    UNICORN_CALLS(SLOT)
    CAPSTONE_CALLS(SLOT)
#undef SLOT
};

// The sanitizers' interceptors must see the libraries' calls (malloc, free, the locks), which a
// library's own lookup scope would bind past them: their runtimes refuse RTLD_DEEPBIND.
// (GCC names them with macros, clang with __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define FLIPSIM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(FLIPSIM_SANITIZED)
constexpr int OPEN_FLAGS = RTLD_NOW | RTLD_LOCAL;
#else
// Each library's own symbols are looked up in the library first: libunicorn binds some 37,000
// references, most of them to itself, and in the global scope each would first be looked for in
// every library flipsim links. It and libcapstone need only the C library (and libm), whose
// symbols are the same objects in either scope, and flipsim exports none they use but stdout
// and stderr, which no one here reassigns.
constexpr int OPEN_FLAGS = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// Opens file and finds names in it (what the library is, for the message); "" or why not.
std::string open_library(const char* file, const char* what, void*& handle) {
    handle = dlopen(file, OPEN_FLAGS);
    if (handle == nullptr) {
        return std::string("package runs need ") + what + " (" + file +
               "), which did not load: " + dlerror();
    }
    return "";
}

template <typename Function>
std::string find(void* handle, const char* file, const char* name, Function& slot) {
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* why = dlerror();
        return std::string(file) + " has no " + name + ": " + (why != nullptr ? why : "null");
    }
    slot = reinterpret_cast<Function>(address);
    return "";
}

Engines load() {
    // Each emulated core's translation buffer is a 1 GB mapping the library advises as huge
    // pages, so its first write faults in (and the kernel zeroes) a whole 2 MB page, for a
    // core that mostly uses a few hundred kilobytes of it: four cores, 8 MB zeroed, about a
    // fifth of a short package run's time. Nothing else in flipsim asks for huge pages, so they
    // are turned off for the process once it runs packages; long runs measure the same.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    Engines e;
    void* unicorn = nullptr;
    void* capstone = nullptr;
    std::string error = open_library(UNICORN_FILE, "the Unicorn CPU emulator", unicorn);
    if (error.empty()) {
        error = open_library(CAPSTONE_FILE, "the Capstone disassembler", capstone);
    }
#define FIND_IN(handle, file)                                                                      \
    [&](const char* name, auto& slot) {                                                            \
        if (error.empty()) {                                                                       \
            error = find(handle, file, name, slot);                                                \
        }                                                                                          \
    }
    auto in_unicorn = FIND_IN(unicorn, UNICORN_FILE);
    auto in_capstone = FIND_IN(capstone, CAPSTONE_FILE);
#undef FIND_IN
#define FIND_UNICORN(name) in_unicorn(#name, e.name);
#define FIND_CAPSTONE(name) in_capstone(#name, e.name);
    UNICORN_CALLS(FIND_UNICORN)
    CAPSTONE_CALLS(FIND_CAPSTONE)
#undef FIND_UNICORN
#undef FIND_CAPSTONE
    if (!error.empty()) {
        // Half a table is no use: the opens below then fail with the message instead. The
        // libraries stay open, as a loaded library would.
        Engines failed;
        failed.error = error;
        return failed;
    }
    return e;
}

const Engines& engines() {
    static const Engines table = load(); // the first caller loads, the others wait for it
    return table;
}

} // namespace

namespace sim::fap {

const std::string& load_engines() {
    return engines().error;
}

} // namespace sim::fap

// The forwarders. Only the opens, the closes (which a failed open's owner may still call) and
// uc_strerror (which reports an open's failure) check that the library loaded: every other
// function takes an engine or a handle that only a successful open gives, so it is never
// reached without the library.
extern "C" {

uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
    const Engines& e = engines();
    return e.uc_open != nullptr ? e.uc_open(arch, mode, uc) : UC_ERR_HANDLE;
}

const char* uc_strerror(uc_err code) {
    const Engines& e = engines();
    return e.uc_strerror != nullptr ? e.uc_strerror(code) : e.error.c_str();
}

uc_err uc_close(uc_engine* uc) {
    const Engines& e = engines();
    return e.uc_close != nullptr ? e.uc_close(uc) : UC_ERR_HANDLE;
}

// uc_ctl reads its arguments by the control's code, so only controls whose argument types are
// known here can be passed on; the runner's are these, and any other is refused as the library
// refuses a bad control. The code is copied out rather than read as the enum: the codes lie
// outside the enum's own values (the undefined-behaviour sanitizer checks enum loads).
uc_err uc_ctl(uc_engine* uc, uc_control_type control, ...) {
    uint32_t code;
    std::memcpy(&code, &control, sizeof code);
    auto real = engines().uc_ctl;
    auto same = static_cast<uc_control_type>(code);
    va_list args;
    // The library's declaration ends its named parameters with an enum, which clang warns a
    // va_start after; the library's own definition does the same, and this ABI's va_start
    // does not depend on the parameter's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
    va_start(args, control);
#pragma GCC diagnostic pop
    uc_err result = UC_ERR_ARG;
    if (code == static_cast<uint32_t>(UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1)) ||
        code == static_cast<uint32_t>(UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1))) {
        int value = va_arg(args, int);
        result = real(uc, same, value);
    } else if (code == static_cast<uint32_t>(UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2))) {
        uint64_t begin = va_arg(args, uint64_t);
        uint64_t end = va_arg(args, uint64_t);
        result = real(uc, same, begin, end);
    } else if (code == static_cast<uint32_t>(UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2))) {
        uint64_t address = va_arg(args, uint64_t);
        uc_tb* tb = va_arg(args, uc_tb*);
        result = real(uc, same, address, tb);
    }
    va_end(args);
    return result;
}

uc_err uc_reg_read(uc_engine* uc, int regid, void* value) {
    return engines().uc_reg_read(uc, regid, value);
}

uc_err uc_reg_write(uc_engine* uc, int regid, const void* value) {
    return engines().uc_reg_write(uc, regid, value);
}

uc_err uc_reg_read_batch(uc_engine* uc, int* regs, void** vals, int count) {
    return engines().uc_reg_read_batch(uc, regs, vals, count);
}

uc_err uc_reg_write_batch(uc_engine* uc, int* regs, void* const* vals, int count) {
    return engines().uc_reg_write_batch(uc, regs, vals, count);
}

uc_err uc_mem_read(uc_engine* uc, uint64_t address, void* bytes, size_t size) {
    return engines().uc_mem_read(uc, address, bytes, size);
}

uc_err uc_mem_write(uc_engine* uc, uint64_t address, const void* bytes, size_t size) {
    return engines().uc_mem_write(uc, address, bytes, size);
}

uc_err uc_mem_map_ptr(uc_engine* uc, uint64_t address, size_t size, uint32_t perms, void* ptr) {
    return engines().uc_mem_map_ptr(uc, address, size, perms, ptr);
}

uc_err uc_mmio_map(uc_engine* uc, uint64_t address, size_t size, uc_cb_mmio_read_t read_cb,
                   void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write) {
    return engines().uc_mmio_map(uc, address, size, read_cb, user_data_read, write_cb,
                                 user_data_write);
}

// The library reads one more argument (the instruction's id) for an instruction hook and two
// (the opcode and its flags) for an opcode hook; every other hook type has none to pass on.
uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback, void* user_data,
                   uint64_t begin, uint64_t end, ...) {
    auto real = engines().uc_hook_add;
    va_list args;
    va_start(args, end);
    uc_err result;
    if ((type & UC_HOOK_INSN) != 0) {
        int instruction = va_arg(args, int);
        result = real(uc, hh, type, callback, user_data, begin, end, instruction);
    } else if ((type & UC_HOOK_TCG_OPCODE) != 0) {
        int opcode = va_arg(args, int);
        int flags = va_arg(args, int);
        result = real(uc, hh, type, callback, user_data, begin, end, opcode, flags);
    } else {
        result = real(uc, hh, type, callback, user_data, begin, end);
    }
    va_end(args);
    return result;
}

uc_err uc_emu_start(uc_engine* uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count) {
    return engines().uc_emu_start(uc, begin, until, timeout, count);
}

uc_err uc_emu_stop(uc_engine* uc) {
    return engines().uc_emu_stop(uc);
}

cs_err cs_open(cs_arch arch, cs_mode mode, csh* handle) {
    const Engines& e = engines();
    return e.cs_open != nullptr ? e.cs_open(arch, mode, handle) : CS_ERR_HANDLE;
}

cs_err cs_close(csh* handle) {
    const Engines& e = engines();
    return e.cs_close != nullptr ? e.cs_close(handle) : CS_ERR_HANDLE;
}

cs_err cs_option(csh handle, cs_opt_type type, size_t value) {
    return engines().cs_option(handle, type, value);
}

size_t cs_disasm(csh handle, const uint8_t* code, size_t code_size, uint64_t address, size_t count,
                 cs_insn** insn) {
    return engines().cs_disasm(handle, code, code_size, address, count, insn);
}

bool cs_disasm_iter(csh handle, const uint8_t** code, size_t* size, uint64_t* address,
                    cs_insn* insn) {
    return engines().cs_disasm_iter(handle, code, size, address, insn);
}

cs_insn* cs_malloc(csh handle) {
    return engines().cs_malloc(handle);
}

void cs_free(cs_insn* insn, size_t count) {
    engines().cs_free(insn, count);
}

} // extern "C"
