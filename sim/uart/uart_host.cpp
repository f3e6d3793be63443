// UART 0 of the simulated device, the half that faces the host: a real pseudo-terminal for the
// peer (picocom, screen, pyserial...), the optional symbolic link to it, and the --uart-out file.
//
// The reader takes what the pty holds (up to a small chunk) and hands it to the device half,
// which returns only when those bytes' line time has come on the simulated clock; until then
// the rest waits in the kernel's pty buffer, and a peer that writes faster than the line is
// held back by its own write().
// The simulator keeps a slave descriptor open itself, so the pty stays usable while no peer is
// connected and between peers.
//
// What the device sends is held and given to the pty in one write when the core flushes its
// ports (see sched::add_flush): when the clock jumps or the pace sleeps, at most a millisecond
// of line time after the byte went out, and on every way out of the run. One write a byte was
// most of a fast run's cost. The --uart-out file is still written as the bytes are sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/core/scheduler.h"
#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/device.h"
#include "sim/host/exit_cleanup.h"
#include "sim/host/output_file.h"
#include "sim/uart/control.h"
#include "sim/uart/uart_host.h"

namespace sim::uart {
namespace {

// How long a transmission waits for a peer that does not read before output is discarded.
constexpr int STALLED_PEER_GRACE_MS = 100;
// The most the pty is given in one write: within what a pty takes at once, so that a peer
// that reads is not taken for one that does not.
constexpr size_t HELD_MAX = 4096;

// The bytes sent and not yet given to the pty. Fixed and lock-free to read, so that the
// signal cleanup can write them out without allocating: `written` moves on after each write,
// and both go back to 0 once all are out.
struct Held {
    uint8_t bytes[HELD_MAX];
    std::atomic<size_t> size{0};
    std::atomic<size_t> written{0};
    std::atomic<int> master{-1}; // the pty's descriptor while it is open
    std::atomic<uint64_t> writes{0};
};

Held held;

struct Host {
    std::mutex mutex; // guards the descriptors against open and close
    int master = -1;
    int slave = -1;
    int out = -1; // out_file's descriptor while it is open
    OutputFile out_file;
    int wake[2] = {-1, -1};
    std::string path;
    std::string link;
    std::string out_path;
    std::thread reader;
};

Host& host() {
    static Host instance;
    return instance;
}

std::string errno_text() {
    return std::strerror(errno);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

speed_t speed_constant(uint32_t baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

void read_loop(int master, int wake) {
    set_thread_name("uart-pty");
    while (true) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            // No slave open (cannot last: the simulator holds one); do not spin meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // What the pty holds, up to a chunk; the peer is held back until it is all in.
        char chunk[256];
        ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                observers().uart_peer_byte.publish(static_cast<uint8_t>(chunk[i]));
            }
            receive_from_host(std::string(chunk, static_cast<size_t>(n)));
        }
    }
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The link this run made, kept where the exit and signal cleanup can reach it without
// allocating: it removes the link only while it still leads to this run's pty.
char made_link[PATH_MAX];
char made_target[PATH_MAX];

void remove_made_link() {
    if (made_link[0] == '\0') {
        return;
    }
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(made_link, buffer, sizeof buffer - 1);
    if (n >= 0) {
        buffer[n] = '\0';
        if (std::strcmp(buffer, made_target) == 0) {
            ::unlink(made_link);
        }
    }
    made_link[0] = '\0';
}

// A link at the path is replaced only when it is one of ours gone stale: a symbolic link to a
// pseudo-terminal that no longer exists (its runner ended without removing it). Anything
// else there (a file, a folder, a link elsewhere, a live runner's link) is refused and left
// alone.
std::string check_link_path(const std::string& link) {
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) {
        return "";
    }
    if (!S_ISLNK(st.st_mode)) {
        return "--uart-link: '" + link + "' exists and is not a symbolic link";
    }
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) {
        return "--uart-link: cannot read the link '" + link + "': " + errno_text();
    }
    buffer[n] = '\0';
    std::string target = buffer;
    if (target.rfind("/dev/pts/", 0) != 0) {
        return "--uart-link: '" + link + "' is a symbolic link to '" + target +
               "', not to a pseudo-terminal; it is left as it is";
    }
    if (::stat(target.c_str(), &st) == 0) {
        return "--uart-link: '" + link + "' leads to '" + target +
               "', a pseudo-terminal in use (another runner?); it is left as it is";
    }
    ::unlink(link.c_str());
    return "";
}

std::string make_link(const std::string& target, const std::string& link) {
    if (target.size() >= PATH_MAX || link.size() >= PATH_MAX) {
        return "--uart-link: the path is too long";
    }
    if (std::string error = check_link_path(link); !error.empty()) {
        return error;
    }
    // symlink() never replaces: a path that appeared since the check is refused, not removed.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return "--uart-link: cannot create '" + link + "': " + errno_text();
    }
    std::memcpy(made_target, target.c_str(), target.size() + 1);
    std::memcpy(made_link, link.c_str(), link.size() + 1);
    add_exit_cleanup(remove_made_link);
    return "";
}

std::string open_pty(Host& h) {
    h.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (h.master < 0 || ::grantpt(h.master) != 0 || ::unlockpt(h.master) != 0) {
        return "cannot create a pseudo-terminal for UART 0: " + errno_text();
    }
    char name[PATH_MAX];
    if (::ptsname_r(h.master, name, sizeof name) != 0) {
        return "cannot name the pseudo-terminal for UART 0: " + errno_text();
    }
    h.path = name;
    h.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (h.slave < 0) {
        return "cannot open '" + h.path + "': " + errno_text();
    }
    // Raw bytes both ways: no echo, no line editing, no CR/LF translation.
    termios raw;
    ::tcgetattr(h.slave, &raw);
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&raw, speed_constant(CONSOLE_BAUD));
    ::cfsetospeed(&raw, speed_constant(CONSOLE_BAUD));
    ::tcsetattr(h.slave, TCSANOW, &raw);
    ::fcntl(h.master, F_SETFL, ::fcntl(h.master, F_GETFL) | O_NONBLOCK);
    return "";
}

// Gives the pty what it takes of the bytes; never blocks on a peer that is not reading for
// longer than a short grace period (then the oldest unread output is discarded, as bytes on a
// wire nobody listens to are lost). `done` counts the bytes given, as they go.
void write_pty(int master, int slave, const uint8_t* data, size_t size, std::atomic<size_t>* done) {
    bool flushed = false;
    while (size > 0) {
        ssize_t n = ::write(master, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            held.writes.fetch_add(1, std::memory_order_relaxed);
            if (done != nullptr) {
                done->fetch_add(static_cast<size_t>(n));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return;
        }
        // On the fast clock the device outruns any reader by far: a full pty is a peer that
        // is not reading, and waiting for it would only slow the run down.
        pollfd fd{master, POLLOUT, 0};
        if (::poll(&fd, 1, sim::sched::realtime() ? STALLED_PEER_GRACE_MS : 0) > 0) {
            continue;
        }
        if (flushed) {
            return;
        }
        // Nobody reads: what waits unread is as lost as bytes on an unplugged wire.
        ::tcflush(slave, TCIFLUSH);
        flushed = true;
    }
}

// Gives the pty what is held; h.mutex is held.
void flush_locked(Host& h) {
    size_t size = held.size.load();
    if (size == 0) {
        return;
    }
    if (h.master >= 0) {
        write_pty(h.master, h.slave, held.bytes, size, &held.written);
    }
    held.size.store(0);
    held.written.store(0);
}

void flush_held() {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    flush_locked(h);
}

// On a signal: what is held and not yet given, in one write that does not wait (the pty does
// not block), with nothing allocated.
void flush_on_signal() {
    int master = held.master.load();
    size_t size = held.size.load();
    size_t written = held.written.load();
    if (master >= 0 && written < size) {
        ssize_t ignored = ::write(master, held.bytes + written, size - written);
        (void)ignored;
    }
}

void close_all(Host& h) {
    sim::sched::remove_flush(flush_held);
    remove_exit_cleanup(flush_on_signal);
    flush_locked(h);
    held.master.store(-1);
    if (!h.link.empty()) {
        remove_made_link();
        remove_exit_cleanup(remove_made_link);
        h.link.clear();
    }
    close_fd(h.master);
    close_fd(h.slave);
    if (h.out >= 0) {
        h.out = -1;
        if (std::string error = h.out_file.close(); !error.empty()) {
            output_failed("--uart-out: " + error);
        }
    }
    close_fd(h.wake[0]);
    close_fd(h.wake[1]);
    h.path.clear();
}

} // namespace

std::string host_open(const Settings& options) {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    std::string error = open_pty(h);
    if (error.empty() && !options.link.empty()) {
        error = make_link(h.path, options.link);
        if (error.empty()) {
            h.link = options.link;
        }
    }
    if (error.empty() && !options.out_file.empty()) {
        h.out_path = options.out_file;
        error = h.out_file.open(options.out_file, true, options.open_wait_ms);
        if (error.empty()) {
            h.out = ::fileno(h.out_file.file());
        } else {
            error = "--uart-out: " + error;
        }
    }
    if (error.empty() && ::pipe2(h.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create the UART reader's wake-up pipe: " + errno_text();
    }
    if (!error.empty()) {
        if (h.out >= 0) {
            h.out = -1;
            h.out_file.discard();
        }
        close_all(h);
        return error;
    }
    h.reader = std::thread(with_device(read_loop), h.master, h.wake[0]);
    held.master.store(h.master);
    held.writes.store(0);
    // Whatever ends the run, the peer gets what the device sent.
    sim::sched::add_flush(flush_held);
    add_exit_cleanup(flush_on_signal);
    return "";
}

void host_close() {
    Host& h = host();
    std::thread reader;
    {
        std::lock_guard lock(h.mutex);
        reader = std::move(h.reader);
        if (reader.joinable()) {
            char stop = 1;
            ssize_t ignored = ::write(h.wake[1], &stop, 1);
            (void)ignored;
        }
    }
    if (reader.joinable()) {
        // The reader may be waiting for bytes it handed over to be in: the device runs
        // meanwhile, and may send and flush, so the lock is free.
        sim::sched::OffCore off;
        reader.join();
    }
    std::lock_guard lock(h.mutex);
    close_all(h);
}

void host_write(const uint8_t* data, size_t size) {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    if (h.out >= 0 && !write_all(h.out, data, size)) {
        output_failed("--uart-out: cannot write '" + h.out_path + "': " + errno_text());
    }
    if (h.master < 0) {
        return;
    }
    size_t at = held.size.load();
    if (at + size > HELD_MAX) {
        flush_locked(h);
        at = 0;
    }
    if (size > HELD_MAX) {
        write_pty(h.master, h.slave, data, size, nullptr);
        return;
    }
    std::memcpy(held.bytes + at, data, size);
    held.size.store(at + size);
    if (at == 0) {
        sim::sched::output_held();
    }
}

void host_set_baud(uint32_t baud) {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    speed_t speed = speed_constant(baud);
    if (h.slave < 0 || speed == B0) {
        return;
    }
    termios settings;
    if (::tcgetattr(h.slave, &settings) != 0) {
        return;
    }
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcsetattr(h.slave, TCSANOW, &settings);
}

uint64_t pty_writes() {
    return held.writes.load();
}

std::string host_path() {
    Host& h = host();
    std::lock_guard lock(h.mutex);
    return h.path;
}

} // namespace sim::uart
