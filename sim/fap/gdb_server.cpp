// The GDB remote protocol over one connection at a time (see gdb_server.h). The server's thread
// reads packets and answers them from gdb_target; while the target runs it also waits for a
// stop (or a Ctrl-C from the debugger) and reports it.
//
// Where the package sits: GDB reads a relocatable package at its link addresses. A debugger
// started without a file asks for the executable (qXfer:exec-file) and gets a copy of the
// package made an executable at the placed addresses, beside a link to the package's .debug
// file (which the copy's .gnu_debuglink names). A debugger started with the package itself as
// its file gets qOffsets, which moves .text, .data and .bss (not .rodata) to where they were
// placed. The copy keeps those three at the package's own addresses and has every other section
// (.rodata) at its placed one, so that the one qOffsets answer places both files alike: the
// server need not tell them apart, and a debugger that reads the copy from the disk (an empty
// sysroot, which the attach line sets: GDB then prints no warning on slow transfers) gets the
// same frames as one that reads it through the connection (vFile). Either way the firmware's
// page is the target's one library (gdb_firmware_elf).
#include "sim/fap/gdb_server.h"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/core/device_object.h"
#include "sim/core/hex.h"
#include "sim/device.h"
#include "sim/fap/bridge.h"
#include "sim/fap/elf_in_memory.h"
#include "sim/fap/gdb_firmware_elf.h"
#include "sim/fap/gdb_host_io.h"
#include "sim/fap/gdb_target.h"
#include "sim/fap/guest_memory.h"
#include "sim/host/exit_cleanup.h"
#include "sim/host/input_file.h"
#include "sim/host/printable.h"

namespace sim::fap::gdb {
namespace {

// One allocated section of the package. placed - link is how far the loader moved it, which is
// what qOffsets reports.
struct FileSection {
    std::string name;
    uint32_t link = 0;   // its address in the file (the relocatable link's)
    uint32_t placed = 0; // where the loader put it
};

struct Server {
    int listen_fd = -1;
    int wake_read = -1;
    std::string library;               // the package's absolute path
    std::string placed_copy;           // the executable copy GDB is given as its file
    std::string firmware_library;      // the firmware's page as a library (gdb_firmware_elf)
    HostIo host_io;                    // serves those two and the debug file
    std::vector<FileSection> sections; // allocated sections in file order
    std::mutex send_mutex;
    std::condition_variable closed; // the connection ended (client back to -1)
    // Read by the server's thread and by the run's end on the main thread.
    std::atomic<int> client{-1};
    std::atomic<bool> running{false}; // the debugger waits for a stop
    bool no_ack = false;
    bool swbreak = false;
    std::string inbox; // read from the debugger, from inbox_at on not yet taken
    size_t inbox_at = 0;
    int general = 0; // the thread registers and memory are read for
    // The thread that takes and serves debuggers; it ends with the server's device.
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // The device's stop, before any part goes: a shut-down socket makes a waiting accept or
    // read return at once, and the acceptor then sees it is to stop.
    ~Server() { stop(); }
    void stop() {
        stopping = true;
        if (listen_fd >= 0) {
            ::shutdown(listen_fd, SHUT_RDWR);
        }
        if (int fd = client.load(); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        if (acceptor.joinable()) {
            acceptor.join();
        }
    }
};

Server& server() {
    return device_part<Server>();
}

const char HEX[] = "0123456789abcdef";

std::string hex_bytes(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += HEX[data[i] >> 4];
        out += HEX[data[i] & 15];
    }
    return out;
}

std::string hex_text(const std::string& text) {
    return hex_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// A hex number at pos, moved past it; -1 ("all") is taken for thread ids.
bool parse_number(const std::string& text, size_t& pos, uint64_t& value) {
    if (text.compare(pos, 2, "-1") == 0) {
        pos += 2;
        value = UINT64_MAX;
        return true;
    }
    size_t start = pos;
    value = 0;
    while (pos < text.size() && hex_digit(text[pos]) >= 0 && pos - start < 16) {
        value = value << 4 | static_cast<uint64_t>(hex_digit(text[pos]));
        ++pos;
    }
    return pos > start;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// send may take only part of the data, so it goes on from where it stopped. MSG_NOSIGNAL turns a
// closed connection into an error instead of a SIGPIPE that would end the process. Callers hold
// send_mutex.
bool send_raw(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Frames the payload as $...#checksum and sends it. It takes send_mutex itself, which is not
// recursive, so a caller must have released it.
bool send_packet(Server& s, const std::string& payload) {
    std::string escaped;
    for (char c : payload) {
        // These characters have a meaning in the protocol ('*' starts a run length), so they go
        // out as '}' and the character with bit 0x20 flipped: '*' (0x2a) becomes '}' and 0x0a.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            escaped += '}';
            escaped += static_cast<char>(c ^ 0x20);
        } else {
            escaped += c;
        }
    }
    // The checksum covers the bytes as sent, so it is taken after escaping. For "OK", 0x4f + 0x4b
    // = 0x9a, and the packet is $OK#9a.
    unsigned sum = 0;
    for (char c : escaped) {
        sum += static_cast<unsigned char>(c);
    }
    std::string packet = "$" + escaped + "#" + HEX[(sum >> 4) & 15] + HEX[sum & 15];
    std::lock_guard lock(s.send_mutex);
    return s.client >= 0 && send_raw(s.client, packet);
}

// The core as lldb names it: a Cortex-M4 with the FPU, Thumb only, no operating system.
const char TRIPLE[] = "armv7em-unknown-none-eabihf";

const char TARGET_XML_HEAD[] = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                               "<target version=\"1.0\"><architecture>arm</architecture>"
                               "<feature name=\"org.gnu.gdb.arm.m-profile\">";

// Describes the registers to the debugger. The regnum values are the numbers that p and P packets
// use, and their order is the order of the values in g and G packets, so they must agree with
// gdb_target's numbering.
std::string target_xml() {
    std::string xml = TARGET_XML_HEAD;
    static const char* const core[] = {"r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                       "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
    for (int i = 0; i < 17; ++i) {
        std::string type = i == 13 ? "data_ptr" : i == 15 ? "code_ptr" : "int";
        xml += "<reg name=\"" + std::string(core[i]) + "\" bitsize=\"32\" regnum=\"" +
               std::to_string(i) + "\" type=\"" + type + "\" group=\"general\"/>";
    }
    xml += "</feature><feature name=\"org.gnu.gdb.arm.vfp\">";
    for (int i = 0; i < 16; ++i) {
        xml += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" regnum=\"" +
               std::to_string(REG_D0 + i) + "\" type=\"ieee_double\" group=\"float\"/>";
    }
    xml += "<reg name=\"fpscr\" bitsize=\"32\" regnum=\"" + std::to_string(REG_FPSCR) +
           "\" type=\"int\" group=\"float\"/></feature></target>";
    return xml;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Built anew for each request, so a list read in several chunks is put together from several
// snapshots. Names are escaped because a '<' or '&' in one would break the document.
std::string threads_xml() {
    std::string xml = "<threads>";
    for (const ThreadInfo& t : session().threads()) {
        xml += "<thread id=\"" + hex32(static_cast<uint32_t>(t.id)) + "\" name=\"" +
               xml_escape(t.name) + "\"/>";
    }
    return xml + "</threads>";
}

// What qOffsets moves: .text by text, .data and .bss by data (the same when there is no .data);
// every other section stays at its address in the file.
struct Offsets {
    uint32_t text = 0;
    uint32_t data = 0;
};

// Unsigned subtraction also works for a section placed below its link address, as the debugger's
// 32-bit addition wraps back. A .text linked at 0x100 and placed at 0x8100 gives 0x8000.
Offsets offsets(const Server& s) {
    Offsets o;
    bool data = false;
    for (const FileSection& section : s.sections) {
        if (section.name == ".text") {
            o.text = section.placed - section.link;
        } else if (section.name == ".data") {
            o.data = section.placed - section.link;
            data = true;
        }
    }
    if (!data) {
        o.data = o.text;
    }
    return o;
}

// "qXfer:object:read:annex:offset,length" answered from the whole document.
std::string xfer(const std::string& document, const std::string& range) {
    size_t pos = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    // The second parse starts one past the comma; the bounds check before it keeps range[pos]
    // valid.
    if (!parse_number(range, pos, offset) || pos >= range.size() || range[pos] != ',' ||
        !parse_number(range, ++pos, length)) {
        return "E01";
    }
    if (offset >= document.size()) {
        return "l";
    }
    // substr cuts the length at the end of the document. "m" says that more follows and "l" that
    // this is the last part: of 10 bytes, a request for 0,4 gets "m" and 4 bytes, and one for 8,4
    // gets "l" and 2 bytes.
    std::string chunk = document.substr(offset, length);
    return (offset + chunk.size() >= document.size() ? "l" : "m") + chunk;
}

// Builds the T packet, such as "T05thread:2;" for a trap in thread 2. The signal numbers are the
// protocol's own, sent as two hex digits.
std::string stop_reply(Server& s, const StopEvent& e) {
    int signal = 5;
    switch (e.kind) {
    case Stop::Trap:
        signal = 5;
        break;
    case Stop::Interrupt:
        signal = 2;
        break;
    case Stop::Segv:
        signal = 11;
        break;
    case Stop::Ill:
        signal = 4;
        break;
    case Stop::Abort:
        signal = 6;
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "T%02xthread:%x;", signal, e.thread);
    std::string reply = text;
    // A watchpoint's address goes first and excludes swbreak, so a stop carries one reason.
    // swbreak is sent only to a debugger that announced it in qSupported.
    if (e.watch_kind != 0) {
        const char* name = e.watch_kind == 'w'   ? "watch"
                           : e.watch_kind == 'r' ? "rwatch"
                                                 : "awatch";
        reply += std::string(name) + ":" + hex32(e.watch_address) + ";";
    } else if (e.breakpoint && s.swbreak) {
        reply += "swbreak:;";
    }
    // The debugger expects the registers it reads next to be those of the thread that stopped,
    // without choosing it by an H packet first.
    s.general = e.thread;
    return reply;
}

// The selected thread may have ended since it was chosen; then the first thread stands in, or 0
// when there is none. The selection itself is left as it was.
int thread_for(Server& s) {
    if (s.general > 0 && session().has_thread(s.general)) {
        return s.general;
    }
    std::vector<ThreadInfo> threads = session().threads();
    return threads.empty() ? 0 : threads.front().id;
}

// Joins all registers in number order without separators, each as long as register_size says. One
// that cannot be read fails the whole reply, because a gap would shift all the values after it.
std::string read_registers(Server& s) {
    std::string out;
    int thread = thread_for(s);
    for (int r = 0; r < REG_COUNT; ++r) {
        uint8_t value[8] = {};
        if (!session().read_register(thread, r, value)) {
            return "E01";
        }
        out += hex_bytes(value, static_cast<size_t>(register_size(r)));
    }
    return out;
}

std::string write_registers(Server& s, const std::string& text) {
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(text, bytes)) {
        return "E01";
    }
    int thread = thread_for(s);
    size_t offset = 0;
    // Text that ends early writes only the registers it holds in full. When a write fails, the
    // registers before it keep their new values.
    for (int r = 0; r < REG_COUNT && offset + static_cast<size_t>(register_size(r)) <= bytes.size();
         ++r) {
        if (!session().write_register(thread, r, bytes.data() + offset)) {
            return "E01";
        }
        offset += static_cast<size_t>(register_size(r));
    }
    return "OK";
}

std::string memory_read(Server& s, const std::string& args) {
    size_t pos = 0;
    uint64_t address = 0;
    uint64_t length = 0;
    if (!parse_number(args, pos, address) || pos >= args.size() || args[pos] != ',' ||
        !parse_number(args, ++pos, length) || length > 0x4000) {
        return "E01";
    }
    std::vector<uint8_t> bytes(length);
    // A read that runs into unmapped memory returns what lies before it.
    size_t got = 0;
    // The first byte is tried alone; if it can be read, the whole range is tried at once, and only
    // when that fails does the loop go on byte by byte. For 16 bytes of which 6 are mapped, bytes
    // 0 to 5 come back as 12 hex digits.
    while (got < length &&
           session().read_memory(thread_for(s), static_cast<uint32_t>(address + got),
                                 bytes.data() + got, 1)) {
        if (got == 0 && session().read_memory(thread_for(s), static_cast<uint32_t>(address),
                                              bytes.data(), static_cast<uint32_t>(length))) {
            got = length;
            break;
        }
        ++got;
    }
    // An error only when nothing could be read. A request for 0 bytes gets an empty reply.
    return got == 0 && length > 0 ? "E14" : hex_bytes(bytes.data(), got);
}

// Serves both M (hex digits) and X (raw bytes). read_packet has already undone the escapes, so the
// binary data is used as it is.
std::string memory_write(Server& s, const std::string& args, bool binary) {
    size_t pos = 0;
    uint64_t address = 0;
    uint64_t length = 0;
    if (!parse_number(args, pos, address) || pos >= args.size() || args[pos] != ',' ||
        !parse_number(args, ++pos, length) || pos >= args.size() || args[pos] != ':') {
        return "E01";
    }
    std::string data = args.substr(pos + 1);
    std::vector<uint8_t> bytes;
    if (binary) {
        bytes.assign(data.begin(), data.end());
    } else if (!parse_hex_bytes(data, bytes)) {
        return "E01";
    }
    // The length in the packet must match the data, as write_memory gets only a pointer and that
    // length.
    if (bytes.size() != length) {
        return "E01";
    }
    // GDB sends an empty X packet to find out whether binary writes are supported, so this must be
    // answered with OK and must not reach the target.
    if (length == 0) {
        return "OK";
    }
    return session().write_memory(thread_for(s), static_cast<uint32_t>(address), bytes.data(),
                                  static_cast<uint32_t>(length))
               ? "OK"
               : "E14";
}

// Handles Z (insert) and z (remove) packets of the form "Z0,address,kind".
std::string point(const std::string& packet) {
    bool insert = packet[0] == 'Z';
    char type = packet.size() > 1 ? packet[1] : 0;
    size_t pos = 2;
    uint64_t address = 0;
    uint64_t kind = 0;
    if (packet.size() < 3 || packet[pos] != ',' || !parse_number(packet, ++pos, address) ||
        pos >= packet.size() || packet[pos] != ',' || !parse_number(packet, ++pos, kind)) {
        return "E01";
    }
    auto at = static_cast<uint32_t>(address);
    switch (type) {
    // Software and hardware breakpoints share one implementation. kind, the size of the
    // instruction, is not needed for them.
    case '0':
    case '1':
        if (insert) {
            return session().add_breakpoint(at) ? "OK" : "E01";
        }
        session().remove_breakpoint(at);
        return "OK";
    // For watchpoints kind is the number of bytes watched. Removal passes the same type, address
    // and length as insertion did.
    case '2':
    case '3':
    case '4': {
        char watch = type == '2' ? 'w' : type == '3' ? 'r' : 'a';
        if (insert) {
            return session().add_watchpoint(watch, at, static_cast<uint32_t>(kind)) ? "OK" : "E01";
        }
        session().remove_watchpoint(watch, at, static_cast<uint32_t>(kind));
        return "OK";
    }
    default:
        // An empty reply tells the debugger that this type is not supported.
        return "";
    }
}

// vCont;ACTION[:THREAD]... ; returns false when it does not parse.
bool parse_vcont(const std::string& text, std::vector<std::pair<int, Action>>& actions,
                 Action& others) {
    others = Action::Stop;
    size_t pos = 5; // after "vCont"
    while (pos < text.size()) {
        if (text[pos] != ';' || pos + 1 >= text.size()) {
            return false;
        }
        char verb = text[++pos];
        ++pos;
        if (std::strchr("cCsSt", verb) == nullptr) {
            return false;
        }
        Action action = verb == 's' || verb == 'S'   ? Action::Step
                        : verb == 'c' || verb == 'C' ? Action::Continue
                                                     : Action::Stop;
        if (verb == 'C' || verb == 'S') {
            uint64_t signal = 0;
            parse_number(text, pos, signal); // the signal is not delivered to the guest
        }
        if (pos < text.size() && text[pos] == ':') {
            uint64_t id = 0;
            ++pos;
            if (!parse_number(text, pos, id)) {
                return false;
            }
            if (id == UINT64_MAX) {
                others = action;
            } else {
                actions.emplace_back(static_cast<int>(id), action);
            }
        } else {
            others = action;
        }
    }
    return true;
}

// Resumes the target: from now on the debugger waits for a stop or the end of the run, which
// a thread may report as soon as it runs.
void resume(Server& s, const std::vector<std::pair<int, Action>>& actions, Action others) {
    {
        // running is set before the target moves. The other way round, the run could end in
        // between, and run_ended would see a debugger that waits for nothing and send no exit
        // reply. The lock is released before the target is resumed.
        std::lock_guard lock(s.send_mutex);
        s.running = true;
    }
    session().resume(actions, others);
}

// Answers one packet; sets resumed when the target now runs (the reply comes with the stop).
std::string answer(Server& s, const std::string& p, bool& resumed, bool& detach) {
    Session& target = session();
    if (p.rfind("qSupported", 0) == 0) {
        s.swbreak = p.find("swbreak+") != std::string::npos;
        return "PacketSize=" + hex32(PACKET_SIZE) +
               ";qXfer:features:read+;qXfer:exec-file:read+;qXfer:libraries:read+;qXfer:libraries-"
               "svr4:read+;"
               "qXfer:threads:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+";
    }
    if (p == "qHostInfo" || p == "qProcessInfo") {
        // lldb asks what the core is before it reads anything: a Thumb-only M-profile core
        // (from the triple), which it then never disassembles as ARM. GDB does not ask.
        return std::string(p == "qProcessInfo" ? "pid:1;" : "") + "triple:" + hex_text(TRIPLE) +
               ";endian:little;ptrsize:4;";
    }
    if (p == "QStartNoAckMode") {
        s.no_ack = true;
        return "OK";
    }
    if (p == "vMustReplyEmpty") {
        return "";
    }
    if (p.rfind("qAttached", 0) == 0) {
        return "1";
    }
    if (p == "?") {
        target.request_stop(false);
        StopEvent event;
        while (!target.wait_stop(event, 100)) {
        }
        return stop_reply(s, event);
    }
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        return xfer(target_xml(), p.substr(31));
    }
    if (p.rfind("qXfer:exec-file:read:", 0) == 0) {
        size_t colon = p.find(':', 21);
        if (colon == std::string::npos) {
            return "E01";
        }
        return xfer(s.placed_copy, p.substr(colon + 1));
    }
    if (p.rfind("qXfer:threads:read::", 0) == 0) {
        return xfer(threads_xml(), p.substr(20));
    }
    // The firmware's page, named and with its frames, for a debugger with either file: as a
    // System V list (GDB takes an ELF file without an OS for a GNU/Linux one), or a plain one.
    if (p.rfind("qXfer:libraries-svr4:read::", 0) == 0) {
        return xfer("<library-list-svr4 version=\"1.0\"><library name=\"" +
                        xml_escape(s.firmware_library) + "\" lm=\"0x0\" l_addr=\"0x" +
                        hex32(STUB_BASE) + "\" l_ld=\"0x0\" lmid=\"0x0\"/></library-list-svr4>",
                    p.substr(27));
    }
    if (p.rfind("qXfer:libraries:read::", 0) == 0) {
        return xfer("<library-list><library name=\"" + xml_escape(s.firmware_library) +
                        "\"><section address=\"0x" + hex32(STUB_BASE) +
                        "\"/></library></library-list>",
                    p.substr(22));
    }
    if (p.rfind("vFile:", 0) == 0) {
        std::string opened;
        return s.host_io.answer(p, opened);
    }
    if (p == "qOffsets") {
        Offsets o = offsets(s);
        return "Text=" + hex32(o.text) + ";Data=" + hex32(o.data) + ";Bss=" + hex32(o.data);
    }
    if (p == "qfThreadInfo") {
        std::string out = "m";
        for (const ThreadInfo& t : target.threads()) {
            out += (out.size() > 1 ? "," : "") + hex32(static_cast<uint32_t>(t.id));
        }
        return out.size() > 1 ? out : "l";
    }
    if (p == "qsThreadInfo") {
        return "l";
    }
    if (p == "qC") {
        return "QC" + hex32(static_cast<uint32_t>(thread_for(s)));
    }
    if (p.rfind("qThreadExtraInfo,", 0) == 0) {
        size_t pos = 17;
        uint64_t id = 0;
        parse_number(p, pos, id);
        for (const ThreadInfo& t : target.threads()) {
            if (static_cast<uint64_t>(t.id) == id) {
                return hex_text(t.name);
            }
        }
        return "E01";
    }
    if (p.rfind("qSymbol", 0) == 0) {
        return "OK";
    }
    if (p[0] == 'H' && p.size() > 2) {
        size_t pos = 2;
        uint64_t id = 0;
        if (parse_number(p, pos, id) && id != 0 && id != UINT64_MAX) {
            if (p[1] == 'g') {
                s.general = static_cast<int>(id);
            }
        }
        return "OK";
    }
    if (p[0] == 'T') {
        size_t pos = 1;
        uint64_t id = 0;
        return parse_number(p, pos, id) && target.has_thread(static_cast<int>(id)) ? "OK" : "E01";
    }
    if (p == "g") {
        return read_registers(s);
    }
    if (p[0] == 'G') {
        return write_registers(s, p.substr(1));
    }
    if (p[0] == 'p') {
        size_t pos = 1;
        uint64_t r = 0;
        uint8_t value[8] = {};
        if (!parse_number(p, pos, r) || r >= REG_COUNT ||
            !target.read_register(thread_for(s), static_cast<int>(r), value)) {
            return "E01";
        }
        return hex_bytes(value, static_cast<size_t>(register_size(static_cast<int>(r))));
    }
    if (p[0] == 'P') {
        size_t pos = 1;
        uint64_t r = 0;
        std::vector<uint8_t> value;
        if (!parse_number(p, pos, r) || r >= REG_COUNT || pos >= p.size() || p[pos] != '=' ||
            !parse_hex_bytes(p.substr(pos + 1), value) ||
            value.size() != static_cast<size_t>(register_size(static_cast<int>(r)))) {
            return "E01";
        }
        return target.write_register(thread_for(s), static_cast<int>(r), value.data()) ? "OK"
                                                                                       : "E01";
    }
    if (p[0] == 'm') {
        return memory_read(s, p.substr(1));
    }
    if (p[0] == 'M') {
        return memory_write(s, p.substr(1), false);
    }
    if (p[0] == 'X') {
        return memory_write(s, p.substr(1), true);
    }
    if (p[0] == 'Z' || p[0] == 'z') {
        return point(p);
    }
    if (p == "vCont?") {
        return "vCont;c;C;s;S;t";
    }
    if (p.rfind("vCont;", 0) == 0) {
        std::vector<std::pair<int, Action>> actions;
        Action others = Action::Stop;
        if (!parse_vcont(p, actions, others)) {
            return "E01";
        }
        bool moves = others != Action::Stop;
        for (const auto& action : actions) {
            moves = moves || action.second != Action::Stop;
        }
        if (!moves) {
            // Every thread told to stop: they are, so the stop is reported at once (signal 0,
            // as for a stop the debugger asked for), naming the thread it named first.
            int thread = actions.empty() || !target.has_thread(actions.front().first)
                             ? thread_for(s)
                             : actions.front().first;
            s.general = thread;
            char reply[32];
            std::snprintf(reply, sizeof reply, "T00thread:%x;", thread);
            return reply;
        }
        resume(s, actions, others);
        resumed = true;
        return "";
    }
    if (p[0] == 'c' || p[0] == 'C') {
        resume(s, {}, Action::Continue);
        resumed = true;
        return "";
    }
    if (p[0] == 's' || p[0] == 'S') {
        resume(s, {{thread_for(s), Action::Step}}, Action::Stop);
        resumed = true;
        return "";
    }
    if (p[0] == 'D') {
        detach = true;
        return "OK";
    }
    if (p == "k" || p.rfind("vKill", 0) == 0) {
        if (p != "k") {
            send_packet(s, "OK"); // vKill is answered; the process then ends
        }
        end_run(3, "gdb: the debugger ended the run");
    }
    return "";
}

// The next byte from the debugger, read in blocks; false when the connection ended.
bool next_byte(Server& s, char& c) {
    if (s.inbox_at == s.inbox.size()) {
        s.inbox.resize(4096);
        ssize_t n = ::recv(s.client, s.inbox.data(), s.inbox.size(), 0);
        if (n <= 0) {
            s.inbox.clear();
            s.inbox_at = 0;
            return false;
        }
        s.inbox.resize(static_cast<size_t>(n));
        s.inbox_at = 0;
    }
    c = s.inbox[s.inbox_at++];
    return true;
}

// Reads one packet (or a lone Ctrl-C, returned as "\x03"); false when the connection ended.
// A packet whose checksum is wrong, or longer than PACKET_SIZE, is read to its end and refused with
// '-' (the debugger sends it again) and reading goes on; out is then empty.
bool read_packet(Server& s, std::string& out) {
    out.clear();
    char c = 0;
    while (true) {
        if (!next_byte(s, c)) {
            return false;
        }
        if (c == 0x03) {
            out = "\x03";
            return true;
        }
        if (c == '$') {
            break;
        }
    }
    std::string body;
    unsigned sum = 0;
    size_t length = 0;
    bool escaped = false;
    while (true) {
        if (!next_byte(s, c)) {
            return false;
        }
        if (c == '#') {
            break;
        }
        sum += static_cast<unsigned char>(c);
        // Past the limit the bytes are counted, not kept: the packet is refused at its end.
        if (++length > PACKET_SIZE) {
            continue;
        }
        if (escaped) {
            body += static_cast<char>(c ^ 0x20);
            escaped = false;
        } else if (c == '}') {
            escaped = true;
        } else {
            body += c;
        }
    }
    char check[2];
    if (!next_byte(s, check[0]) || !next_byte(s, check[1])) {
        return false;
    }
    int high = hex_digit(check[0]);
    int low = hex_digit(check[1]);
    bool good = length <= PACKET_SIZE && high >= 0 && low >= 0 &&
                static_cast<unsigned>(high << 4 | low) == (sum & 0xff);
    if (!s.no_ack) {
        std::lock_guard lock(s.send_mutex);
        send_raw(s.client, good ? "+" : "-");
    }
    if (good) {
        out = body;
    }
    return true;
}

// Empties the pipe so that poll does not return at once for a wake-up already seen. The descriptor
// must be non-blocking, or the last read would hang.
void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void serve_client(Server& s) {
    Session& target = session();
    set_attached(true);
    while (!s.stopping) {
        if (s.running) {
            pollfd fds[2] = {{s.client, POLLIN, 0}, {s.wake_read, POLLIN, 0}};
            bool buffered = s.inbox_at < s.inbox.size();
            poll(fds, 2, buffered ? 0 : 100);
            if ((fds[1].revents & POLLIN) != 0) {
                drain(s.wake_read);
            }
            if (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::string packet;
                if (!read_packet(s, packet)) {
                    break;
                }
                if (packet == "\x03") {
                    target.request_stop(true);
                }
            }
            StopEvent event;
            if (target.wait_stop(event, 0)) {
                std::string reply;
                {
                    std::lock_guard lock(s.send_mutex);
                    if (!s.running) {
                        continue; // the run ended meanwhile
                    }
                    s.running = false;
                    reply = stop_reply(s, event);
                }
                send_packet(s, reply);
            }
            continue;
        }
        std::string packet;
        if (!read_packet(s, packet)) {
            break;
        }
        if (packet.empty() || packet == "\x03") {
            continue;
        }
        bool resumed = false;
        bool detach = false;
        std::string reply = answer(s, packet, resumed, detach);
        if (resumed) {
            continue;
        }
        send_packet(s, reply);
        if (detach) {
            break;
        }
    }
    target.detach();
    std::lock_guard lock(s.send_mutex);
    ::close(s.client);
    s.client = -1;
    s.closed.notify_all();
    s.running = false;
    s.no_ack = false;
    s.inbox.clear();
    s.inbox_at = 0;
    s.host_io.close_all();
}

void accept_loop() {
    Server& s = server();
    while (!s.stopping) {
        int fd = ::accept(s.listen_fd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        if (s.stopping) {
            ::close(fd);
            return;
        }
        // Each ack and each reply goes out as written: with Nagle's wait, the reply behind an
        // ack waits for the debugger's delayed ACK (some 40 ms a packet in ack mode). A Unix
        // socket has no such option, and refusing it costs nothing.
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        {
            std::lock_guard lock(s.send_mutex);
            s.client = fd;
        }
        serve_client(s);
    }
}

// A package file as libelf reads it, ended with the object.
class ElfFile {
  public:
    explicit ElfFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {
        elf_version(EV_CURRENT);
        elf_ = elf_memory(bytes_.data(), bytes_.size());
        if (elf_ != nullptr && (elf_kind(elf_) != ELF_K_ELF || elf_getshdrstrndx(elf_, &names_))) {
            elf_end(elf_);
            elf_ = nullptr;
        }
    }
    ~ElfFile() {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    Elf* elf() const { return elf_; }
    // The section's name, or nullptr.
    const char* name(const GElf_Shdr& h) const { return elf_strptr(elf_, names_, h.sh_name); }

  private:
    std::vector<char> bytes_;
    Elf* elf_ = nullptr;
    size_t names_ = 0;
};

std::string read_sections(const std::string& file, const Package& package,
                          std::vector<FileSection>& out) {
    std::string text;
    read_input_file(file, text, PACKAGE_FILE_LIMIT);
    ElfFile elf(std::vector<char>(text.begin(), text.end()));
    if (elf.elf() == nullptr) {
        return file + ": cannot read the package's sections";
    }
    uint32_t text_offset = package.base;
    for (Elf_Scn* scn = elf_nextscn(elf.elf(), nullptr); scn != nullptr;
         scn = elf_nextscn(elf.elf(), scn)) {
        GElf_Shdr h;
        const char* name = gelf_getshdr(scn, &h) != nullptr ? elf.name(h) : nullptr;
        if (name == nullptr) {
            return file + ": cannot read the package's sections";
        }
        if ((h.sh_flags & SHF_ALLOC) == 0) {
            continue;
        }
        FileSection section;
        section.name = name;
        section.link = static_cast<uint32_t>(h.sh_addr);
        // A section the loader leaves out keeps its link address beside .text.
        section.placed = text_offset + section.link;
        for (const PlacedSection& placed : package.sections) {
            if (placed.name == section.name) {
                section.placed = placed.address;
            }
        }
        out.push_back(section);
    }
    return "";
}

// Signal-safe removal of what the server made: the socket, the placed copy and its folder.
char made_socket[sizeof(sockaddr_un{}.sun_path)] = {};
char made_copy[PATH_MAX] = {};
char made_link[PATH_MAX] = {};
char made_firmware[PATH_MAX] = {};
char made_folder[PATH_MAX] = {};

void remove_made() {
    for (const char* path : {made_socket, made_copy, made_link, made_firmware}) {
        if (path[0] != '\0') {
            unlink(path);
        }
    }
    if (made_folder[0] != '\0') {
        rmdir(made_folder);
    }
}

// The path must fit with its terminating zero; otherwise the target array is left unchanged.
bool copy_path(char* to, size_t size, const std::string& path) {
    if (path.size() >= size) {
        return false;
    }
    std::memcpy(to, path.c_str(), path.size() + 1);
    return true;
}

// The sections qOffsets moves (offsets()): GDB applies its answer to these three by name.
bool moved_by_offsets(const std::string& name) {
    return name == ".text" || name == ".data" || name == ".bss";
}

// Makes the copy an executable the debugger reads at its section addresses: an executable's
// symbols hold addresses, a relocatable file's offsets into their section. Nothing moves.
std::string make_executable(Elf* elf, Elf32_Ehdr& ehdr) {
    // Through gelf's copies: libelf may hand out the file's own bytes, which need not be
    // aligned.
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr table;
        if (gelf_getshdr(scn, &table) == nullptr || table.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr || data->d_buf == nullptr) {
            continue;
        }
        for (int i = 0; i < static_cast<int>(data->d_size / sizeof(Elf32_Sym)); ++i) {
            GElf_Sym sym;
            GElf_Shdr section;
            Elf_Scn* in = gelf_getsym(data, i, &sym) != nullptr && sym.st_shndx != SHN_UNDEF &&
                                  sym.st_shndx < SHN_LORESERVE
                              ? elf_getscn(elf, sym.st_shndx)
                              : nullptr;
            if (in != nullptr && gelf_getshdr(in, &section) != nullptr &&
                (section.sh_flags & SHF_ALLOC) != 0) {
                sym.st_value += section.sh_addr;
                gelf_update_sym(data, i, &sym);
            }
        }
        elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
    }
    ehdr.e_type = ET_EXEC;
    // GDB ends every backtrace at the function holding an executable's entry point. The
    // package's (its entry function, an offset into .text) would end the app thread's frames
    // there, short of firmware (), where every other backtrace ends: the copy names the
    // firmware's return point instead.
    ehdr.e_entry = RETURN_ADDRESS;
    elf_flagehdr(elf, ELF_C_SET, ELF_F_DIRTY);
    return "";
}

// The copy's sections that qOffsets does not move at their placed addresses, and the copy an
// executable; debuglink gets the name the package's .gnu_debuglink gives, e_flags its flags.
std::string place_copy(Elf* elf, const Server& s, std::string& debuglink, uint32_t& e_flags) {
    Elf32_Ehdr* ehdr = elf32_getehdr(elf);
    size_t names = 0;
    if (ehdr == nullptr || elf_getshdrstrndx(elf, &names) != 0) {
        return "cannot read the package's sections";
    }
    e_flags = ehdr->e_flags;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr h;
        const char* found =
            gelf_getshdr(scn, &h) != nullptr ? elf_strptr(elf, names, h.sh_name) : nullptr;
        if (found == nullptr) {
            return "cannot read the package's sections";
        }
        std::string name = found;
        if (name == ".gnu_debuglink" && h.sh_size > 0) {
            Elf_Data* data = elf_rawdata(scn, nullptr);
            if (data != nullptr && data->d_buf != nullptr) {
                const char* link = static_cast<const char*>(data->d_buf);
                debuglink.assign(link, strnlen(link, data->d_size));
            }
        }
        if ((h.sh_flags & SHF_ALLOC) == 0) {
            continue;
        }
        for (const FileSection& section : s.sections) {
            if (section.name == name && !moved_by_offsets(name)) {
                h.sh_addr = section.placed;
                gelf_update_shdr(scn, &h);
                elf_flagshdr(scn, ELF_C_SET, ELF_F_DIRTY);
            }
        }
    }
    return make_executable(elf, *ehdr);
}

// A name that stays in the folder it is joined to: no '/', not "." or "..", no control byte,
// at most 255 bytes (the longest file name).
bool plain_file_name(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

// Writes bytes to a new file at path: created here (O_EXCL), never through a link.
bool write_new_file(const std::string& path, const std::vector<char>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        written = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return fd >= 0 && close(fd) == 0 && written;
}

// The package with each allocated section that qOffsets does not move at its placed address, in
// a folder of its own beside a link named as the copy's .gnu_debuglink names the debug file.
std::string write_placed_copy(Server& s) {
    std::string text;
    if (std::string error = read_input_file(s.library, text, PACKAGE_FILE_LIMIT); !error.empty()) {
        return "--gdb: " + error;
    }
    std::vector<char> bytes(text.begin(), text.end());
    std::string debuglink;
    uint32_t e_flags = 0;
    if (std::string error =
            edit_elf(bytes, [&](Elf* elf) { return place_copy(elf, s, debuglink, e_flags); });
        !error.empty()) {
        return "--gdb: " + error;
    }
    if (!debuglink.empty() && !plain_file_name(debuglink)) {
        // The name is joined to the folders the runner makes and removes: one that leads out
        // of them ("../x", "/etc/x") would link, then unlink, a file that is not the run's.
        std::string line = "flipsim: gdb: the package's debug link '" + printable(debuglink, 300) +
                           "' is not a plain file name: ignored, the package's .debug used\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        debuglink.clear();
    }
    std::string base = s.library.substr(s.library.find_last_of('/') + 1);
    if (debuglink == base || debuglink == "firmware") {
        // The link is made beside the placed copy and the firmware library: a name of one of
        // them would stand where that file must be.
        std::string line = "flipsim: gdb: the package's debug link '" + printable(debuglink, 300) +
                           "' names one of the runner's own files: ignored, the package's .debug "
                           "used\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        debuglink.clear();
    }
    char folder[] = "/tmp/flipsim-gdb-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return std::string("--gdb: cannot make a temporary folder (") + std::strerror(errno) + ")";
    }
    std::string copy = std::string(folder) + "/" + base;
    // The debug file the package names, beside it; else the one the runner reads.
    std::string debug = s.library.substr(0, s.library.size() - base.size()) + debuglink;
    struct stat info;
    if (debuglink.empty() || stat(debug.c_str(), &info) != 0) {
        debug = s.library.substr(0, s.library.size() - 4) + ".debug";
    }
    std::string link = std::string(folder) + "/" +
                       (debuglink.empty() ? base.substr(0, base.size() - 4) + ".debug" : debuglink);
    std::string firmware = std::string(folder) + "/firmware";
    if (!copy_path(made_folder, sizeof made_folder, folder) ||
        !copy_path(made_copy, sizeof made_copy, copy) ||
        !copy_path(made_link, sizeof made_link, link) ||
        !copy_path(made_firmware, sizeof made_firmware, firmware)) {
        rmdir(folder);
        return "--gdb: the temporary folder's path is too long";
    }
    add_exit_cleanup(remove_made);
    // Made here, in the folder made here: never an existing file, never through a link.
    std::vector<char> library;
    if (std::string error = firmware_elf(e_flags, library); !error.empty()) {
        remove_made();
        return "--gdb: the firmware library: " + error;
    }
    if (!write_new_file(copy, bytes) || !write_new_file(firmware, library) ||
        (stat(debug.c_str(), &info) == 0 && symlink(debug.c_str(), link.c_str()) != 0)) {
        remove_made();
        return "--gdb: cannot write the placed copy of the package in " + std::string(folder);
    }
    s.placed_copy = copy;
    s.firmware_library = firmware;
    s.host_io.allow(copy);
    s.host_io.allow(link);
    s.host_io.allow(firmware);
    return "";
}

// Returns "" when where is valid. port is set only for the numeric form, and the five characters
// of "unix:" are not part of the path.
std::string parse_where(const std::string& where, bool& unix_socket, uint16_t& port) {
    unix_socket = where.rfind("unix:", 0) == 0;
    if (unix_socket) {
        if (where.size() == 5 || where.size() - 5 >= sizeof(sockaddr_un{}.sun_path)) {
            return "--gdb unix:PATH needs a socket path of 1 to 107 bytes";
        }
        return "";
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(where.c_str(), &end, 10);
    // strtoul accepts a sign and would turn "-1" into a huge number, so signs are refused by hand.
    // *end also catches trailing text such as "123x".
    if (where.empty() || *end != '\0' || value > 65535 || where[0] == '-' || where[0] == '+') {
        return "--gdb takes a port (0 to 65535, 0 picks one) or unix:PATH, not '" + where + "'";
    }
    port = static_cast<uint16_t>(value);
    return "";
}

} // namespace

// Makes the same check as serve() without opening anything, so a bad address can be reported
// early.
std::string check_address(const std::string& where) {
    bool unix_socket = false;
    uint16_t port = 0;
    return parse_where(where, unix_socket, port);
}

std::string serve(const std::string& where, const std::string& package_file, const Package& package,
                  std::string& attach, std::string& fallback) {
    Server& s = server();
    bool unix_socket = false;
    uint16_t port = 0;
    if (std::string error = parse_where(where, unix_socket, port); !error.empty()) {
        return error;
    }
    char resolved[PATH_MAX];
    if (realpath(package_file.c_str(), resolved) == nullptr) {
        return package_file + ": cannot resolve the package's path";
    }
    s.library = resolved;
    if (std::string error = read_sections(package_file, package, s.sections); !error.empty()) {
        return error;
    }
    std::string target;
    if (unix_socket) {
        std::string path = where.substr(5);
        struct stat info;
        if (lstat(path.c_str(), &info) == 0) {
            return "--gdb " + where + ": the path exists already";
        }
        copy_path(made_socket, sizeof made_socket, path);
        add_exit_cleanup(remove_made);
        s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (s.listen_fd < 0 ||
            ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s.listen_fd, 1) != 0) {
            return "--gdb " + where + ": cannot listen there (" + std::strerror(errno) + ")";
        }
        target = path;
    } else {
        s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        if (s.listen_fd < 0 ||
            ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s.listen_fd, 1) != 0 ||
            getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return "--gdb " + where + ": cannot listen on 127.0.0.1:" + std::to_string(port) +
                   " (" + std::strerror(errno) + ")";
        }
        target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    if (std::string error = write_placed_copy(s); !error.empty()) {
        return error;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::string("--gdb: cannot make a pipe (") + std::strerror(errno) + ")";
    }
    s.wake_read = pipe_fds[0];
    set_wake_fd(pipe_fds[1]);
    // The files GDB reads are on this machine: with an empty sysroot it opens them there, and
    // says nothing of slow transfers.
    attach = "gdb-multiarch -q -ex 'set sysroot' -ex 'target extended-remote " + target + "'";
    fallback = "add-symbol-file " + s.library;
    for (const FileSection& section : s.sections) {
        fallback += " -s " + section.name + " 0x" + hex32(section.placed);
    }
    // Every end of the run tells a waiting debugger how it ended.
    set_end_hook(run_ended);
    set_fault_seen(run_ended);
    s.acceptor = std::thread(with_device(accept_loop));
    return "";
}

void run_ended(int status) {
    session().run_ending();
    Server& s = server();
    std::unique_lock lock(s.send_mutex);
    if (s.client < 0 || !s.running) {
        return;
    }
    s.running = false;
    char reply[8];
    std::snprintf(reply, sizeof reply, "W%02x", status & 0xff);
    lock.unlock();
    send_packet(s, reply);
    // The process ends next. The server's thread goes on reading what the debugger sends (its
    // ack) until the debugger closes, so that the connection ends in order and the debugger
    // sees the exit, not a reset; a debugger that keeps it open gets a second.
    lock.lock();
    if (s.client >= 0) {
        ::shutdown(s.client, SHUT_WR);
    }
    s.closed.wait_for(lock, std::chrono::seconds(1), [&] { return s.client < 0; });
}

} // namespace sim::fap::gdb
