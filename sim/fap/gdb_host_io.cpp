// The vFile packets (see gdb_host_io.h). Errors are the protocol's errno values, which are not
// the host's.
#include "sim/fap/gdb_host_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "sim/core/hex.h"

namespace sim::fap::gdb {
namespace {

// The protocol's errno values.
constexpr int PROTO_ENOENT = 2;
constexpr int PROTO_EBADF = 9;
constexpr int PROTO_EACCES = 13;
constexpr int PROTO_EINVAL = 22;
constexpr int PROTO_EMFILE = 24;
// Bounds open_: with 16 files open, a further open gets PROTO_EMFILE until one is closed.
constexpr size_t MAX_OPEN = 16;
// A read gets at most what a packet holds (GDB asks for that much and takes a longer reply,
// as escaping makes it).
constexpr uint64_t MAX_READ = PACKET_SIZE;

// Every number in a reply is hex.
std::string error(int code) {
    // PROTO_EMFILE (24) goes out as "F-1,18".
    char reply[16];
    std::snprintf(reply, sizeof reply, "F-1,%x", static_cast<unsigned>(code));
    return reply;
}

// Comma-separated fields after the operation's colon.
std::vector<std::string> fields(const std::string& text) {
    // Starting with one empty field means the result is never empty: "" gives one empty field and
    // "a,,b" gives three, the middle one empty.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Takes bare hex digits without "0x": "1a" gives 1 * 16 + 10 = 26. Seventeen digits or more are
// refused, since the shift would push the top ones out of 64 bits. After false, value may hold a
// partial result.
bool number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (char c : text) {
        int n = hex_digit(c);
        if (n < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint64_t>(n);
    }
    return true;
}

// Two hex digits make one byte, so "2f74" becomes "/t". Empty text succeeds with an empty path;
// after false, path may hold the bytes decoded so far.
bool hex_path(const std::string& text, std::string& path) {
    if (text.size() % 2 != 0) {
        return false;
    }
    path.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        path += static_cast<char>(high << 4 | low);
    }
    return true;
}

// Appends the low bytes of value, highest first, and drops what does not fit: 4096 in 8 bytes ends
// in 10 00.
void put_be(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

} // namespace

// answer() compares this byte for byte with the decoded path, so another spelling of the same file
// is not found.
void HostIo::allow(const std::string& path) {
    allowed_.push_back(path);
}

// packet must start with "vFile:", as the caller checks: the operation's name is taken from index
// 6 without a test here.
std::string HostIo::answer(const std::string& packet, std::string& opened) {
    size_t colon = packet.find(':', 6);
    std::string op = packet.substr(6, colon == std::string::npos ? std::string::npos : colon - 6);
    std::vector<std::string> args =
        fields(colon == std::string::npos ? std::string() : packet.substr(colon + 1));
    uint64_t fd = 0;
    // The first field is a descriptor for close, pread and fstat; for open it is the path, and
    // this result goes unused. Only descriptors in open_ count, so the process's other ones are
    // out of the debugger's reach.
    bool known_fd = !args.empty() && number(args[0], fd) &&
                    std::find(open_.begin(), open_.end(), static_cast<int>(fd)) != open_.end();
    if (op == "setfs") {
        return "F0"; // one file system: the one the server made its files in
    }
    if (op == "open") {
        std::string path;
        uint64_t flags = 0;
        // The third field, the mode, must be present but is not parsed.
        if (args.size() != 3 || !hex_path(args[0], path) || !number(args[1], flags)) {
            return error(PROTO_EINVAL);
        }
        if (std::find(allowed_.begin(), allowed_.end(), path) == allowed_.end()) {
            return error(PROTO_ENOENT);
        }
        if (flags != 0) { // anything but O_RDONLY
            return error(PROTO_EACCES);
        }
        // Tested before ::open, so a refusal leaves no descriptor to close.
        if (open_.size() == MAX_OPEN) {
            return error(PROTO_EMFILE);
        }
        int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return error(PROTO_ENOENT);
        }
        // The host's own descriptor number is the handle the debugger sends back.
        open_.push_back(file);
        opened = path;
        char reply[16];
        std::snprintf(reply, sizeof reply, "F%x", static_cast<unsigned>(file));
        return reply;
    }
    if (op == "close") {
        if (!known_fd) {
            return error(PROTO_EBADF);
        }
        ::close(static_cast<int>(fd));
        // The system may give this number to an unrelated file next, so it must stop being
        // accepted here.
        std::erase(open_, static_cast<int>(fd));
        return "F0";
    }
    if (op == "pread") {
        uint64_t count = 0;
        uint64_t offset = 0;
        if (!known_fd) {
            return error(PROTO_EBADF);
        }
        // off_t is signed: a larger offset would turn negative in the cast below.
        if (args.size() != 3 || !number(args[1], count) || !number(args[2], offset) ||
            offset > INT64_MAX) {
            return error(PROTO_EINVAL);
        }
        std::string data(std::min(count, MAX_READ), '\0');
        // The position comes with each request, so reads leave no file position to keep between
        // packets.
        ssize_t got =
            ::pread(static_cast<int>(fd), data.data(), data.size(), static_cast<off_t>(offset));
        if (got < 0) {
            return error(PROTO_EINVAL);
        }
        // A read near the end is short, and one at or past it gives "F0;", which tells the
        // debugger the file has ended.
        data.resize(static_cast<size_t>(got));
        char head[32];
        // The length counts the data before send_packet escapes it.
        std::snprintf(head, sizeof head, "F%zx;", data.size());
        return head + data;
    }
    if (op == "fstat") {
        struct stat info;
        if (!known_fd || ::fstat(static_cast<int>(fd), &info) != 0) {
            return error(PROTO_EBADF);
        }
        // The protocol's struct stat: big-endian fields, times in seconds.
        std::string st;
        // The fields must keep this order and these widths: seven of 4 bytes, three of 8 and three
        // times of 4 make 64 bytes, sent as "F40;".
        put_be(st, 0, 4);                                   // st_dev
        put_be(st, info.st_ino, 4);                         // st_ino
        // For example, 0100644 becomes 0100444.
        put_be(st, info.st_mode & (S_IFREG | 0444), 4);     // st_mode: a read-only file
        put_be(st, 1, 4);                                   // st_nlink
        put_be(st, 0, 4);                                   // st_uid
        put_be(st, 0, 4);                                   // st_gid
        put_be(st, 0, 4);                                   // st_rdev
        put_be(st, static_cast<uint64_t>(info.st_size), 8); // st_size
        put_be(st, 4096, 8);                                // st_blksize
        put_be(st, static_cast<uint64_t>(info.st_blocks), 8);
        put_be(st, static_cast<uint64_t>(info.st_atime), 4);
        put_be(st, static_cast<uint64_t>(info.st_mtime), 4);
        put_be(st, static_cast<uint64_t>(info.st_ctime), 4);
        char head[32];
        std::snprintf(head, sizeof head, "F%zx;", st.size());
        return head + st;
    }
    if (op == "pwrite" || op == "unlink") {
        return error(PROTO_EACCES);
    }
    if (op == "readlink") {
        return error(PROTO_ENOENT);
    }
    return "";
}

// serve_client calls this as a connection ends. allowed_ stays, so the next debugger can open the
// same files.
void HostIo::close_all() {
    for (int file : open_) {
        ::close(file);
    }
    open_.clear();
}

} // namespace sim::fap::gdb
