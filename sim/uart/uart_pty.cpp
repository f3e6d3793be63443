// UART 0's host port in a run (see uart_pty.h).
//
// The reader takes what the pty holds (up to a small chunk) and pushes it into the port's
// receive queue, which returns only when the device has those bytes in on its simulated clock;
// until then the rest waits in the kernel's pty buffer, and a peer that writes faster than the
// line is held back by its own write().
// The port keeps a slave descriptor open itself, so the pty stays usable while no peer is
// connected and between peers.
//
// What the device sends is held and given to the pty in one write when the device flushes its
// ports (it calls flush() whenever its core does: see sched::add_flush). The --uart-out file is
// still written as the bytes are sent. On a signal, a table of the open ports (the one thing a
// signal handler can reach) lets the exit cleanup write out what each holds and remove its link.
#include "sim/uart/uart_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/host/exit_cleanup.h"
#include "sim/host/output_file.h"
#include "sim/uart/uart_service.h"

namespace sim::uart {

namespace {

// How long a transmission waits for a peer that does not read before output is discarded.
constexpr int STALLED_PEER_GRACE_MS = 100;
// The most the pty is given in one write: within what a pty takes at once, so that a peer
// that reads is not taken for one that does not.
constexpr size_t HELD_MAX = 4096;
// More open ports than this in one process is more devices than any run or test makes.
constexpr size_t MAX_PORTS = 16;

} // namespace

struct PtyPort::State {
    std::mutex mutex; // guards the descriptors against open and close
    int master = -1;
    int slave = -1;
    int out = -1; // out_file's descriptor while it is open
    OutputFile out_file;
    int wake[2] = {-1, -1};
    std::string path;
    std::string out_path;
    std::function<void(const std::string&)> failed;
    std::thread reader;

    // The bytes sent and not yet given to the pty. Fixed and lock-free to read, so that the
    // signal cleanup can write them out without allocating: `written` moves on after each
    // write, and both go back to 0 once all are out.
    uint8_t held[HELD_MAX];
    std::atomic<size_t> held_size{0};
    std::atomic<size_t> held_written{0};
    std::atomic<int> held_master{-1}; // the pty's descriptor while it is open
    std::atomic<uint64_t> writes{0};

    // The link this port made, kept where the signal cleanup can reach it without allocating:
    // it is removed only while it still leads to this port's pty.
    char made_link[PATH_MAX] = {};
    char made_target[PATH_MAX] = {};
};

namespace {

using State = PtyPort::State;

// The open ports, for the signal cleanup (see the file's comment).
std::array<std::atomic<State*>, MAX_PORTS> live_ports{};

void remove_made_link(State& s) {
    if (s.made_link[0] == '\0') {
        return;
    }
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(s.made_link, buffer, sizeof buffer - 1);
    if (n >= 0) {
        buffer[n] = '\0';
        if (std::strcmp(buffer, s.made_target) == 0) {
            ::unlink(s.made_link);
        }
    }
    s.made_link[0] = '\0';
}

// On every way out: what each port holds and has not given, in one write that does not wait
// (the pty does not block), and its link, with nothing allocated.
void on_exit_or_signal() {
    for (auto& slot : live_ports) {
        State* s = slot.load();
        if (s == nullptr) {
            continue;
        }
        int master = s->held_master.load();
        size_t size = s->held_size.load();
        size_t written = s->held_written.load();
        if (master >= 0 && written < size) {
            ssize_t ignored = ::write(master, s->held + written, size - written);
            (void)ignored;
        }
        remove_made_link(*s);
    }
}

bool add_live(State* s) {
    for (auto& slot : live_ports) {
        State* none = nullptr;
        if (slot.compare_exchange_strong(none, s)) {
            return true;
        }
    }
    return false;
}

void remove_live(State* s) {
    for (auto& slot : live_ports) {
        State* expected = s;
        slot.compare_exchange_strong(expected, nullptr);
    }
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

void read_loop(ReceiveQueue* queue, int master, int wake) {
    pthread_setname_np(pthread_self(), "uart-pty");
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
            // No slave open (cannot last: the port holds one); do not spin meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // What the pty holds, up to a chunk; the peer is held back until it is all in.
        uint8_t chunk[256];
        ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0) {
            queue->push(chunk, static_cast<size_t>(n));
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

std::string make_link(State& s, const std::string& link) {
    if (s.path.size() >= PATH_MAX || link.size() >= PATH_MAX) {
        return "--uart-link: the path is too long";
    }
    if (std::string error = check_link_path(link); !error.empty()) {
        return error;
    }
    // Noted before it exists, so that a signal between the two finds it: the cleanup removes
    // only a link that leads to this port's pty, which nothing else at that path can.
    std::memcpy(s.made_target, s.path.c_str(), s.path.size() + 1);
    std::memcpy(s.made_link, link.c_str(), link.size() + 1);
    // symlink() never replaces: a path that appeared since the check is refused, not removed.
    if (::symlink(s.path.c_str(), link.c_str()) != 0) {
        s.made_link[0] = '\0';
        return "--uart-link: cannot create '" + link + "': " + errno_text();
    }
    return "";
}

std::string open_pty(State& s) {
    s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0 || ::grantpt(s.master) != 0 || ::unlockpt(s.master) != 0) {
        return "cannot create a pseudo-terminal for UART 0: " + errno_text();
    }
    char name[PATH_MAX];
    if (::ptsname_r(s.master, name, sizeof name) != 0) {
        return "cannot name the pseudo-terminal for UART 0: " + errno_text();
    }
    s.path = name;
    s.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.slave < 0) {
        return "cannot open '" + s.path + "': " + errno_text();
    }
    // Raw bytes both ways: no echo, no line editing, no CR/LF translation.
    termios raw;
    ::tcgetattr(s.slave, &raw);
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&raw, speed_constant(CONSOLE_BAUD));
    ::cfsetospeed(&raw, speed_constant(CONSOLE_BAUD));
    ::tcsetattr(s.slave, TCSANOW, &raw);
    ::fcntl(s.master, F_SETFL, ::fcntl(s.master, F_GETFL) | O_NONBLOCK);
    return "";
}

// Gives the pty what it takes of the bytes; never blocks on a peer that is not reading for
// longer than a short grace period, and not at all unless `patient` (on the fast clock the
// device outruns any reader by far: a full pty is a peer that is not reading). Then the oldest
// unread output is discarded, as bytes on a wire nobody listens to are lost. `done` counts the
// bytes given, as they go.
void write_pty(State& s, const uint8_t* data, size_t size, std::atomic<size_t>* done,
               bool patient) {
    bool flushed = false;
    while (size > 0) {
        ssize_t n = ::write(s.master, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            s.writes.fetch_add(1, std::memory_order_relaxed);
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
        pollfd fd{s.master, POLLOUT, 0};
        if (::poll(&fd, 1, patient ? STALLED_PEER_GRACE_MS : 0) > 0) {
            continue;
        }
        if (flushed) {
            return;
        }
        // Nobody reads: what waits unread is as lost as bytes on an unplugged wire.
        ::tcflush(s.slave, TCIFLUSH);
        flushed = true;
    }
}

// Gives the pty what is held; s.mutex is held.
void flush_locked(State& s, bool patient) {
    size_t size = s.held_size.load();
    if (size == 0) {
        return;
    }
    if (s.master >= 0) {
        write_pty(s, s.held, size, &s.held_written, patient);
    }
    s.held_size.store(0);
    s.held_written.store(0);
}

void close_all(State& s) {
    remove_live(&s);
    flush_locked(s, false);
    s.held_master.store(-1);
    remove_made_link(s);
    close_fd(s.master);
    close_fd(s.slave);
    if (s.out >= 0) {
        s.out = -1;
        if (std::string error = s.out_file.close(); !error.empty() && s.failed) {
            s.failed("--uart-out: " + error);
        }
    }
    close_fd(s.wake[0]);
    close_fd(s.wake[1]);
    s.path.clear();
}

} // namespace

PtyPort::PtyPort() : state_(std::make_unique<State>()) {}

PtyPort::~PtyPort() {
    close();
}

std::string PtyPort::open(const Options& options) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.failed = options.failed;
    std::string error = open_pty(s);
    if (error.empty() && !options.link.empty()) {
        error = make_link(s, options.link);
    }
    if (error.empty() && !options.out_file.empty()) {
        s.out_path = options.out_file;
        error = s.out_file.open(options.out_file, true, options.open_wait_ms);
        if (error.empty()) {
            s.out = ::fileno(s.out_file.file());
        } else {
            error = "--uart-out: " + error;
        }
    }
    if (error.empty() && ::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create the UART reader's wake-up pipe: " + errno_text();
    }
    if (error.empty() && !add_live(&s)) {
        error = "cannot open UART 0's pseudo-terminal: too many open ports";
    }
    if (!error.empty()) {
        if (s.out >= 0) {
            s.out = -1;
            s.out_file.discard();
        }
        close_all(s);
        return error;
    }
    s.reader = std::thread(read_loop, &received(), s.master, s.wake[0]);
    s.held_master.store(s.master);
    s.writes.store(0);
    // Whatever ends the run, the peer gets what the device sent.
    add_exit_cleanup(on_exit_or_signal);
    return "";
}

void PtyPort::close() {
    State& s = *state_;
    // No byte comes in once the port closes: a reader still waiting for the device to take its
    // bytes goes on (the device closes the queue first when its line stops; a port that goes
    // with its device may find no line left to do it).
    received().close();
    std::thread reader;
    {
        std::lock_guard lock(s.mutex);
        reader = std::move(s.reader);
        if (reader.joinable()) {
            char stop = 1;
            ssize_t ignored = ::write(s.wake[1], &stop, 1);
            (void)ignored;
        }
    }
    if (reader.joinable()) {
        reader.join();
    }
    std::lock_guard lock(s.mutex);
    close_all(s);
}

bool PtyPort::send(const uint8_t* data, size_t size, bool patient) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.out >= 0 && !write_all(s.out, data, size) && s.failed) {
        s.failed("--uart-out: cannot write '" + s.out_path + "': " + errno_text());
    }
    if (s.master < 0) {
        return false;
    }
    size_t at = s.held_size.load();
    if (at + size > HELD_MAX) {
        flush_locked(s, patient);
        at = 0;
    }
    if (size > HELD_MAX) {
        write_pty(s, data, size, nullptr, patient);
        return false;
    }
    std::memcpy(s.held + at, data, size);
    s.held_size.store(at + size);
    return at == 0;
}

void PtyPort::flush(bool patient) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    flush_locked(s, patient);
}

void PtyPort::set_baud(uint32_t baud) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    speed_t speed = speed_constant(baud);
    if (s.slave < 0 || speed == B0) {
        return;
    }
    termios settings;
    if (::tcgetattr(s.slave, &settings) != 0) {
        return;
    }
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcsetattr(s.slave, TCSANOW, &settings);
}

std::string PtyPort::path() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.path;
}

uint64_t PtyPort::writes() const {
    return state_->writes.load();
}

} // namespace sim::uart
