// The GDB server against a raw socket: what a broken or hostile client sends (wrong checksums,
// packets without end, every vCont form, paths outside the server's own files) and what a run
// with --gdb-wait does when no client ever comes. flipsim runs the real package, as in use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace {

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-gdb-protocol-test");
    return dir;
}

std::string hex(const std::string& text) {
    std::string out;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string framed(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) {
        sum += c;
    }
    char check[3];
    std::snprintf(check, sizeof check, "%02x", sum & 0xff);
    return "$" + body + "#" + check;
}

// flipsim with the package under --gdb-wait on a Unix socket, its standard error in a file.
class Flipsim {
  public:
    Flipsim(const std::string& name, const std::string& script, int timeout_ms,
            bool connect_now = true)
        : base_(folder() + "/" + name) {
        // Started directly, its output in files: no shell between the test and the run.
        std::string package = std::string(FAP_DIR) + "/vellano.fap";
        std::string timeout = std::to_string(timeout_ms);
        std::string where = "unix:" + base_ + ".sock";
        const char* argv[] = {
            FLIPSIM_PATH,  package.c_str(), "--headless", "--timeout",    timeout.c_str(), "--gdb",
            where.c_str(), "--gdb-wait",    "-e",         script.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (base_ + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (base_ + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, FLIPSIM_PATH, &actions, nullptr, const_cast<char**>(argv),
                        environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (connect_now) {
            connect();
        }
    }

    ~Flipsim() {
        // Once the client has gone the run goes on to its end, which removes what it made; one
        // that does not end is told to (SIGTERM cleans up as well).
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (pid_ > 0 && !exited_ && status() == -1 && !exited_) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        for (const char* suffix : {".sock", ".out", ".err"}) {
            ::unlink((base_ + suffix).c_str());
        }
    }

    bool connected() const { return fd_ >= 0; }

    // The client goes, as a debugger does once told the run's end: the server waits (a second
    // at most) for that before the process ends.
    void hang_up() {
        ::close(fd_);
        fd_ = -1;
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next thing the server says: "+", "-", a packet's body (unescaped), or "<none>" when
    // it said nothing within 15 s or closed the connection.
    std::string next() {
        char c = 0;
        do {
            if (!read_byte(c)) {
                return "<none>";
            }
        } while (c != '+' && c != '-' && c != '$');
        if (c != '$') {
            return std::string(1, c);
        }
        std::string body;
        while (read_byte(c) && c != '#') {
            if (c == '}') {
                read_byte(c);
                c = static_cast<char>(c ^ 0x20);
            }
            body += c;
        }
        char check[2];
        if (!read_byte(check[0]) || !read_byte(check[1])) {
            return "<none>";
        }
        return body;
    }

    // Sends a packet in ack mode: the ack and then the reply.
    std::string ask(const std::string& body) {
        send(framed(body));
        std::string ack = next();
        EXPECT_EQ(ack, "+") << body;
        return next();
    }

    // The exit status, waiting up to 30 s; -1 when it did not exit by then.
    int status() {
        for (int i = 0; i < 3000; ++i) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string err() const { return test_support::read_file(base_ + ".err"); }

  private:
    void connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = base_ + ".sock";
        std::memcpy(address.sun_path, path.c_str(), path.size());
        // Tried again until the run listens (10 s at most): each try is a system call, and the
        // client is on as soon as the server is.
        for (int i = 0; i < 2000 && fd_ < 0; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // A server that never answers fails the test instead of hanging it.
        timeval limit{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    bool read_byte(char& c) { return ::recv(fd_, &c, 1, 0) == 1; }

    std::string base_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
};

// Each bad packet is refused with '-' and what it asked is not done; the connection goes on.
TEST(GdbProtocol, ABadPacketIsRefusedAndTheNextOneAnswered) {
    Flipsim flipsim("refused", "wait 300; key back", 20000);
    ASSERT_TRUE(flipsim.connected());
    // PacketSize as advertised: an unknown packet that long is answered empty.
    std::string supported = flipsim.ask("qSupported");
    size_t size_at = supported.find("PacketSize=");
    ASSERT_NE(size_at, std::string::npos) << supported;
    std::string longest(std::stoul(supported.substr(size_at + 11), nullptr, 16), 'q');
    struct Case {
        const char* name;
        std::string bytes;
        std::string ack;
        std::string reply; // what follows the ack
    };
    const Case cases[] = {
        {"wrong checksum", "$qC#00", "-", ""},
        {"checksum not hex", "$qC#g1", "-", ""},
        {"one byte over PacketSize", framed(longest + "q"), "-", ""},
        {"an escape past PacketSize", framed(longest + "}]"), "-", ""},
        {"PacketSize exactly", framed(longest), "+", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flipsim.send(c.bytes);
        EXPECT_EQ(flipsim.next(), c.ack);
        if (c.ack == "+") {
            EXPECT_EQ(flipsim.next(), c.reply);
        }
        // The refused packet got no reply: the next thing said answers the next packet.
        EXPECT_EQ(flipsim.ask("qC").rfind("QC", 0), 0u);
    }
}

// A packet that never ends is dropped past PacketSize, whatever its length, and refused when
// its end comes.
TEST(GdbProtocol, AnEndlessPacketIsNotKept) {
    Flipsim flipsim("endless", "wait 300; key back", 20000);
    ASSERT_TRUE(flipsim.connected());
    std::string chunk(1 << 20, 'x');
    flipsim.send("$");
    for (int i = 0; i < 16; ++i) {
        flipsim.send(chunk);
    }
    flipsim.send("#00");
    EXPECT_EQ(flipsim.next(), "-");
    EXPECT_EQ(flipsim.ask("qC").rfind("QC", 0), 0u);
}

// Every form vCont? advertises gets its answer: a stop for t and s, an error for a form it
// does not know, the run's end for c.
TEST(GdbProtocol, EveryAdvertisedVContFormIsAnswered) {
    Flipsim flipsim("vcont", "wait 300; key back", 20000);
    ASSERT_TRUE(flipsim.connected());
    EXPECT_EQ(flipsim.ask("vCont?"), "vCont;c;C;s;S;t");
    std::string stop = flipsim.ask("?");
    size_t at = stop.find("thread:");
    ASSERT_NE(at, std::string::npos) << stop;
    std::string thread = stop.substr(at + 7, stop.find(';', at) - at - 7);
    struct Case {
        std::string packet;
        std::string reply_starts;
    };
    const Case cases[] = {
        {"vCont;t", "T00thread:" + thread + ";"},
        {"vCont;t:" + thread, "T00thread:" + thread + ";"},
        {"vCont;s:" + thread, "T05thread:" + thread + ";"},
        {"vCont;S05:" + thread, "T05thread:" + thread + ";"},
        {"vCont;x", "E01"},
        {"vCont;c", "W00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(flipsim.ask(c.packet).rfind(c.reply_starts, 0), 0u);
    }
    flipsim.hang_up();
    EXPECT_EQ(flipsim.status(), 0) << flipsim.err();
}

// Host I/O reads the files the server made for the debugger, and nothing else.
TEST(GdbProtocol, HostIoOpensOnlyTheServersFiles) {
    Flipsim flipsim("host-io", "wait 300; key back", 20000);
    ASSERT_TRUE(flipsim.connected());
    std::string exec = flipsim.ask("qXfer:exec-file:read::0,1000");
    ASSERT_EQ(exec.rfind("l/", 0), 0u) << exec;
    std::string copy = exec.substr(1);
    std::string opened = flipsim.ask("vFile:open:" + hex(copy) + ",0,0");
    ASSERT_EQ(opened.rfind("F", 0), 0u);
    std::string fd = opened.substr(1);
    EXPECT_EQ(flipsim.ask("vFile:pread:" + fd + ",4,0"), "F4;\x7f"
                                                         "ELF");
    EXPECT_EQ(flipsim.ask("vFile:fstat:" + fd).rfind("F40;", 0), 0u);
    // The debug file beside it, larger than the debugger's old 16 KiB block, comes in one read
    // of a packet's size (the debugger's read-ahead block).
    std::string debug = copy.substr(0, copy.rfind('/') + 1) + "vellano.debug";
    std::string debug_fd = flipsim.ask("vFile:open:" + hex(debug) + ",0,0").substr(1);
    struct stat debug_info;
    ASSERT_EQ(stat(debug.c_str(), &debug_info), 0) << debug;
    ASSERT_GT(debug_info.st_size, 0x4000);
    char whole[32];
    std::snprintf(whole, sizeof whole,
                  "F%llx;\x7f"
                  "ELF",
                  static_cast<unsigned long long>(debug_info.st_size));
    EXPECT_EQ(flipsim.ask("vFile:pread:" + debug_fd + ",20000,0").rfind(whole, 0), 0u);
    struct Case {
        std::string packet;
        std::string reply;
    };
    const Case refused[] = {
        {"vFile:open:" + hex("/etc/passwd") + ",0,0", "F-1,2"},
        {"vFile:open:" + hex(copy + "/../" + copy.substr(copy.rfind('/') + 1)) + ",0,0", "F-1,2"},
        {"vFile:open:" + hex(copy) + ",1,0", "F-1,d"}, // for writing
        {"vFile:open:" + hex(copy) + ",202,1b6", "F-1,d"},
        {"vFile:unlink:" + hex(copy), "F-1,d"},
        {"vFile:pwrite:" + fd + ",0,x", "F-1,d"},
        {"vFile:pread:7f,4,0", "F-1,9"},
        {"vFile:close:7f", "F-1,9"},
        {"vFile:open:zz,0,0", "F-1,16"},
        {"vFile:close:" + fd, "F0"},
        {"vFile:pread:" + fd + ",4,0", "F-1,9"}, // closed
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(flipsim.ask(c.packet), c.reply);
    }
    struct stat info;
    EXPECT_EQ(stat(copy.c_str(), &info), 0) << "the copy is still there";
}

// Headless, a debugger that never comes ends the run at --timeout (wall time), with one line.
TEST(GdbProtocol, NoDebuggerEndsAHeadlessWaitAtTheTimeout) {
    Flipsim flipsim("no-debugger", "wait 100", 500, false);
    EXPECT_EQ(flipsim.status(), 4);
    std::string err = flipsim.err();
    EXPECT_NE(err.find("flipsim: gdb: no debugger attached within 500 ms (--gdb-wait)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("no debugger"), err.rfind("no debugger")) << err;
}

} // namespace
