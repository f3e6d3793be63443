// The runner under bad input and hostile surroundings, from the outside: inputs it cannot
// read, control bytes in what it quotes, runs that must end at --timeout, outputs that fail,
// the --uart-link path, and the ending signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;
using test_support::kind_of;
using test_support::read_file;
using Result = flipsim_test::RunResult;
using Clock = std::chrono::steady_clock;

std::string temp_dir() {
    return test_support::make_temp_dir("flipsim-faults");
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The call is lstat, not stat, so a symbolic link counts as present even when its target is gone.
// The checks that a --uart-link path was removed need this: a dangling link left behind would
// otherwise pass for a removed one.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives "" when the path is missing or is not a link. readlink writes no terminating NUL, so the
// string is built from the returned length.
std::string link_target(const std::string& path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// Runs a whole shell command line with flipsim's own stdout left to the caller's redirection.
int shell_status(const std::string& dir, const std::string& command) {
    // The command runs only if the cd succeeds. system returns a wait status, not an exit code, so
    // it is decoded below; -1 stands for a shell that did not exit normally and matches no
    // expected status.
    int raw = std::system(("cd '" + dir + "' && " + command).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(RunnerFaults, InputsThatCannotBeReadAreRefusedAtOnce) {
    std::string dir = temp_dir();
    ::mkdir((dir + "/folder").c_str(), 0755);
    // 16u << 20 is 16777216 bytes, so this file is one byte past 16 MiB, the smallest size that
    // must be refused.
    write_bytes(dir + "/big.script", std::string((16u << 20) + 1, '\n'));
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string message;
    };
    // A script file that cannot be used ends with status 1, a bad file named inside a script with
    // status 2. Commands given with -e are numbered as lines: in 'key back; uart-file /dev/zero'
    // the second command is -e:2, and it is refused before the first one has run.
    const Case cases[] = {
        {"script is a folder", "demo --headless --script folder", 1, "is a folder, not a file"},
        {"script is a device", "demo --headless --script /dev/zero", 1,
         "'/dev/zero': is not a regular file"},
        {"script past the limit", "demo --headless --script big.script", 1,
         "is larger than 16 MiB"},
        {"uart-file on a folder", "corvash --headless -e 'uart-file folder'", 2,
         "-e:1: cannot read 'folder': is a folder, not a file"},
        {"uart-file on a device", "corvash --headless -e 'key back; uart-file /dev/zero'", 2,
         "-e:2: cannot read '/dev/zero': is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Refused before anything ran: no boot, so no pty line and no audit.
        EXPECT_FALSE(contains(r.err, "UART 0:")) << r.err;
        EXPECT_EQ(r.out, "");
        // /dev/zero has no end, so a run that tried to read it whole would show up here as lost
        // time.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(RunnerFaults, MessagesNeverCarryRawControlBytes) {
    std::string dir = temp_dir();
    // The length is passed because a plain C string would stop at the NUL: "frame\n" is 6 bytes
    // and "ab\0cd\n" another 6, which makes 12.
    write_bytes(dir + "/nul.script", std::string("frame\nab\0cd\n", 12));
    write_bytes(dir + "/newline.script", "uart \"abc\\\ndef\"\n");
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    // The shell's printf turns \033 into a real escape byte, so flipsim receives the byte itself.
    // The expected text holds the four characters \x1b in its place, and \x00 for the NUL.
    const Case cases[] = {
        {"escape sequence", "demo --headless -e \"$(printf '\\033[2Jzap')\"",
         "-e:1: unknown command '\\x1b[2Jzap'"},
        {"NUL byte", "demo --headless --script nul.script",
         "nul.script:2: unknown command 'ab\\x00cd'"},
        {"backslash before a newline", "corvash --headless --script newline.script",
         "newline.script:1: unterminated string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, 2) << r.err;
        // The comparison is with the whole of stderr, not a part of it, so a raw byte or a second
        // line anywhere fails the case.
        EXPECT_EQ(r.err, "flipsim: " + c.message + "\n");
    }
}

TEST(RunnerFaults, TimeoutEndsTheWholeRunAndKeepsTheLastFrame) {
    std::string dir = temp_dir();
    write_bytes(dir + "/long.bin", std::string(100000, 'x')); // about 9 s at the line rate
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    // Each script is still inside its first command when the time runs out, so the message must
    // name -e:1 as the place where the run stood.
    const Case cases[] = {
        {"a long wait", "demo --headless --timeout 300 --screenshot wait.png -e 'wait 3600000'",
         "within 300 ms (--timeout) (at -e:1)"},
        {"a long feed",
         "corvash --headless --timeout 500 --screenshot feed.png -e 'uart-file long.bin'",
         "within 500 ms (--timeout) (at -e:1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
    // A PNG file starts with the byte 0x89 and then the letters PNG, so characters 1 to 3 are
    // enough to show that a picture was written although the run was cut off.
    EXPECT_EQ(read_file(dir + "/wait.png").substr(1, 3), "PNG");
    EXPECT_EQ(read_file(dir + "/feed.png").substr(1, 3), "PNG");
}

TEST(RunnerFaults, EveryRunEndsByItsDeadlineWithTheStatusOfWhatHappened) {
    std::string dir = temp_dir();
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string message;
        std::string out;
    };
    // A callback that never returns stops the clock: the watchdog ends the run by the deadline on
    // the wall's clock, a short one here, as its length proves nothing. The stuck callback spins
    // a core until then (the deadline and the watchdog's 250 ms of grace); the callbacks first
    // run within 20 ms of the device's time, and the device's own deadline ends a run whose
    // callbacks have not run by then, so a slow host cannot make the run end another way.
    const std::string stuck = "demo --headless --timeout 50 --pwm C0=50 --uart-link line ";
    const Case cases[] = {
        {"linger past the deadline", "demo --headless --timeout 700 --linger 8000 -e 'key back'", 0,
         "--linger cut short at the 700 ms (--timeout) deadline", "audit: clean\n"},
        {"an app that returns without drawing", "blank --headless --timeout 8000 -e 'key back'", 5,
         "the app returned before drawing a frame; the script was not run\n"
         "flipsim: the app returned 7",
         "audit: leak: block: block of 16 bytes not freed\n"},
        {"an edge callback that never returns", stuck + "-e 'key right; wait 100; key back'", 4,
         "the run did not end within 50 ms (--timeout): pin C0's edge callback has not returned "
         "for",
         ""},
        {"a receive callback that never returns", stuck + "-e 'key left; uart \"x\"; key back'", 4,
         "the run did not end within 50 ms (--timeout): UART 0's receive callback has not "
         "returned for",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(dir, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
        EXPECT_FALSE(exists(dir + "/line")) << "the link outlived the run";
    }
}

TEST(RunnerFaults, FailedOutputsEndWithStatusSix) {
    std::string dir = temp_dir();
    // These cases call the binary through a shell, not through run_flipsim, because each needs its
    // own redirection of standard output: to a full device, closed, or to a file.
    const std::string flipsim = FLIPSIM_PATH;
    struct Case {
        const char* name;
        std::string command;
        int status;
        std::string message;
    };
    // Status 6 is for output that fails when it is written. A screenshot path whose folder does
    // not exist is a bad argument and ends with 1.
    const Case cases[] = {
        {"stdout full", flipsim + " demo --headless -e 'frame; key back' >/dev/full", 6,
         "cannot write standard output"},
        {"stdout closed", flipsim + " demo --headless -e 'frame; key back' >&-", 6,
         "cannot write standard output"},
        {"log full", flipsim + " demo --headless --log /dev/full -e 'key ok; key back' >out", 6,
         "cannot write the log file '/dev/full'"},
        {"uart-out full",
         flipsim + " corvash --headless --uart-out /dev/full -e 'uart \"hi\"; wait 50; key back'"
                   " >out",
         6, "--uart-out: cannot write '/dev/full'"},
        {"screenshot into no folder",
         flipsim + " demo --headless --screenshot none/shot.png -e 'key back' >out", 1,
         "cannot write screenshot 'none/shot.png': no folder 'none'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case truncates err when it opens it, so the text read below comes from this run
        // alone.
        int status = shell_status(dir, c.command + " 2>err");
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(read_file(dir + "/err"), c.message)) << read_file(dir + "/err");
    }
}

// What every output case runs against: a file holding data, a link to it, a FIFO, a listening
// socket, an empty folder and, where nodes can be made, stand-ins for /dev/null and /dev/full.
struct Fixtures {
    // Runs start in this folder, so the cases name the fixtures by bare relative names.
    std::string dir;
    // True only when both nodes could be made; cases marked as needing a device are skipped
    // otherwise.
    bool devices = false;
    int listener = -1;
    ~Fixtures() {
        if (listener >= 0) {
            ::close(listener);
        }
    }
};

// Builds one set of fixtures for a whole test. The cases of that test share it, which is why they
// check it again after each run: damage done by one case would otherwise be blamed on a later one.
Fixtures output_fixtures() {
    Fixtures f{temp_dir()};
    f.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = f.dir + "/sock";
    // The address was zeroed above, so copying at most one byte less than sun_path holds keeps a
    // terminating NUL.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(f.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once the socket listens, a client can connect before anyone calls accept, so the run does
    // not have to wait for the test's thread.
    EXPECT_EQ(::listen(f.listener, 4), 0);
    write_bytes(f.dir + "/data", "keep me");
    // The target is relative and resolves against the link's own folder, so it leads to the data
    // file beside it. expect_untouched compares this exact text.
    EXPECT_EQ(::symlink("data", (f.dir + "/link").c_str()), 0);
    EXPECT_EQ(::mkfifo((f.dir + "/fifo").c_str(), 0644), 0);
    EXPECT_EQ(::mkdir((f.dir + "/folder").c_str(), 0755), 0);
    // On Linux, /dev/null has minor number 3 and /dev/full has 7. If the first node cannot be
    // made, the second is not tried.
    f.devices = test_support::make_device(f.dir + "/null", 3) &&
                test_support::make_device(f.dir + "/full", 7);
    return f;
}

// Every fixture is what it was, and the run left no file of its own beside them.
void expect_untouched(const Fixtures& f, bool data_too = true) {
    // Passed as false after a run that was meant to write into data through the link.
    if (data_too) {
        EXPECT_EQ(read_file(f.dir + "/data"), "keep me");
    }
    EXPECT_EQ(link_target(f.dir + "/link"), "data");
    EXPECT_EQ(kind_of(f.dir + "/fifo"), "fifo");
    EXPECT_EQ(kind_of(f.dir + "/sock"), "socket");
    EXPECT_EQ(kind_of(f.dir + "/folder"), "folder");
    // The listing below does not descend into subfolders, so a file left inside folder has to be
    // looked for here.
    EXPECT_TRUE(std::filesystem::is_empty(f.dir + "/folder"));
    if (f.devices) {
        EXPECT_EQ(kind_of(f.dir + "/null"), "device");
        EXPECT_EQ(kind_of(f.dir + "/full"), "device");
    }
    // Besides the fixtures, the sdcard folder and the two files with captured output may appear.
    // Any other name, such as a temporary file or a trace that should have been removed, fails the
    // check. null and full are listed even where they could not be made, since only extra names
    // count.
    const std::set<std::string> known = {"data",           "link",   "fifo",
                                         "sock",           "folder", "null",
                                         "full",           "sdcard", ".flipsim-stdout",
                                         ".flipsim-stderr"};
    for (const auto& entry : std::filesystem::directory_iterator(f.dir)) {
        EXPECT_TRUE(known.count(entry.path().filename().string()) == 1) << entry.path();
    }
}

// One run and what it must give. It is shared by the refusal test and, wrapped in a larger case,
// by the test of outputs written in place. Cases that leave out the last field need no device.
struct OutputCase {
    const char* name;
    std::string arguments;
    int status;
    std::string message;
    bool device = false; // needs the device stand-ins
};

TEST(RunnerFaults, OutputsThatCannotBeUsedLeaveEveryPathAsItWas) {
    Fixtures f = output_fixtures();
    const std::string demo = "demo --headless --timeout 700 ";
    // A FIFO's reader is waited for up to the deadline, on the wall clock: a short one, as its
    // length proves nothing.
    const std::string waits = "demo --headless --timeout 200 ";
    const OutputCase cases[] = {
        {"folder as trace", demo + "--trace folder -e 'key back'", 1,
         "--trace: 'folder' is a folder"},
        {"folder as UART log", demo + "--uart-log folder -e 'key back'", 1,
         "--uart-log: 'folder' is a folder"},
        {"folder as UART out", demo + "--uart-out folder -e 'key back'", 1,
         "--uart-out: 'folder' is a folder"},
        {"folder as log", demo + "--log folder -e 'key back'", 1, "--log: 'folder' is a folder"},
        {"folder as screenshot", demo + "--screenshot folder -e 'key back'", 1,
         "cannot write screenshot 'folder': it is a folder"},
        {"folder as stats", demo + "--stats folder -e 'key back'", 1,
         "--stats: 'folder' is a folder"},
        {"UART log in no folder", demo + "--trace data --uart-log none/x.log -e 'key back'", 1,
         "--uart-log: cannot write 'none/x.log': no folder 'none'"},
        {"trace kept when the UART log finds no reader",
         waits + "--trace data --uart-log fifo -e 'key back'", 6,
         "--uart-log: cannot write 'fifo': a FIFO no reader opened within"},
        {"trace through a link kept when a later start fails",
         demo + "--trace link --uart-link data -e 'key back'", 1,
         "--uart-link: 'data' exists and is not a symbolic link"},
        {"new trace removed when a later start fails",
         demo + "--trace new.vcd --uart-link data -e 'key back'", 1,
         "--uart-link: 'data' exists and is not a symbolic link"},
        {"trace on a device kept when a later start fails",
         demo + "--trace null --uart-link data -e 'key back'", 1,
         "--uart-link: 'data' exists and is not a symbolic link", true},
        {"trace FIFO without a reader", waits + "--trace fifo -e 'key back'", 6,
         "--trace: cannot write 'fifo': a FIFO no reader opened within"},
        {"UART out FIFO without a reader", waits + "--uart-out fifo -e 'key back'", 6,
         "--uart-out: cannot write 'fifo': a FIFO no reader opened within"},
        {"log FIFO without a reader", waits + "--log fifo -e 'key back'", 6,
         "the log file: cannot write 'fifo': a FIFO no reader opened within"},
        {"screenshot FIFO without a reader", waits + "--screenshot fifo -e 'key back'", 6,
         "cannot write screenshot 'fifo': a FIFO no reader opened within"},
    };
    for (const OutputCase& c : cases) {
        if (c.device && !f.devices) {
            continue;
        }
        SCOPED_TRACE(c.name);
        auto started = Clock::now();
        Result r = flipsim_test::run_flipsim(f.dir, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        expect_untouched(f);
    }
}

// Reads the FIFO at path while the run goes on, from before the run opens it (so its open
// finds a reader); with leave_early, goes as soon as the first bytes came. Not inherited, so
// the runner never holds a reader of its own.
class FifoReader {
  public:
    // A non-blocking open for reading succeeds at once even when nobody writes yet, so the reader
    // is in place when the constructor returns and the run can be started after it. From then on
    // the thread owns fd_ and got_ until finish has joined it.
    FifoReader(const std::string& path, bool leave_early)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this, leave_early] {
              while (!stop_ && fd_ >= 0) {
                  char buffer[4096];
                  // With O_NONBLOCK, read gives 0 while no writer has the FIFO open and -1 while a
                  // writer has sent nothing. Neither ends the loop: both lead to a 5 ms sleep and
                  // another try, since the run may open the FIFO late.
                  ssize_t n = ::read(fd_, buffer, sizeof buffer);
                  if (n > 0) {
                      got_.append(buffer, static_cast<size_t>(n));
                      if (leave_early) {
                          ::close(fd_);
                          // This ends the loop and tells finish that there is nothing left to read
                          // or close. With the only reader gone, the run's next write fails with a
                          // broken pipe.
                          fd_ = -1;
                      }
                  } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              }
          }) {}
    // What came, once the run has ended.
    std::string finish() {
        // Call this once, and before the object is destroyed: destroying a thread that was not
        // joined ends the whole process. After the join, fd_ and got_ can be used here without a
        // lock.
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) {
            char buffer[4096];
            // The thread may have stopped between two reads, so whatever the pipe still holds is
            // collected here. The loop ends at 0 or at an error.
            for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
                got_.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd_);
        }
        return got_;
    }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::string got_;
    // Declared last because members are built in this order: the thread starts running in the
    // constructor and uses fd_, stop_ and got_ at once.
    std::thread thread_;
};

TEST(RunnerFaults, DevicesFifosAndLinksAreWrittenInPlace) {
    Fixtures f = output_fixtures();
    const std::string corvash = "corvash --headless --timeout 3000 ";
    // Received bytes give the UART outputs and the trace something to record, and the wait gives
    // the app time to handle them before Back ends the run.
    const std::string talk = " -e 'uart \"hi\"; wait 300; key back'";
    struct Case {
        OutputCase run;
        bool reader;       // a reader on the FIFO
        bool leaves_early; // which goes after the first bytes
        // Only the start is compared, because the rest of a trace or picture is not fixed here.
        // "$date" opens a VCD trace and "\x89PNG" a picture.
        std::string read_starts;
    };
    // Full devices and departed readers are write errors and end with 6, while the null device and
    // a FIFO read to the end give 0. In the last case the first uart command makes the reader
    // leave, and the second one, sent after a wait in real time, is the write that meets the
    // broken pipe.
    const Case cases[] = {
        {{"screenshot on a null device", corvash + "--screenshot null" + talk, 0, "", true},
         false,
         false,
         ""},
        {{"screenshot on a full device", corvash + "--screenshot full" + talk, 6,
          "cannot write screenshot 'full': No space left on device", true},
         false,
         false,
         ""},
        {{"trace on a full device", corvash + "--trace full" + talk, 6,
          "--trace: cannot write 'full': No space left on device", true},
         false,
         false,
         ""},
        {{"UART log on a full device", corvash + "--uart-log full" + talk, 6,
          "--uart-log: cannot write 'full': No space left on device", true},
         false,
         false,
         ""},
        {{"screenshot into a FIFO", corvash + "--screenshot fifo" + talk, 0, ""},
         true,
         false,
         "\x89PNG"},
        {{"trace into a FIFO", corvash + "--trace fifo" + talk, 0, ""}, true, false, "$date"},
        // A reader that leaves does so in real time: so does the run.
        {{"trace into a FIFO whose reader leaves", corvash + "--realtime --trace fifo" + talk, 6,
          "--trace: cannot write 'fifo': Broken pipe"},
         true,
         true,
         "$date"},
        {{"UART out into a FIFO whose reader leaves",
          corvash + "--realtime --uart-out fifo -e 'uart \"hi\"; wait 300; uart \"again\"; "
                    "wait 300; "
                    "key back'",
          6, "--uart-out: cannot write 'fifo': Broken pipe"},
         true,
         true,
         ""},
    };
    for (const Case& c : cases) {
        if (c.run.device && !f.devices) {
            continue;
        }
        SCOPED_TRACE(c.run.name);
        std::optional<FifoReader> reader;
        if (c.reader) {
            // The reader must exist before the run starts, otherwise the run could find a FIFO
            // without a reader.
            reader.emplace(f.dir + "/fifo", c.leaves_early);
        }
        Result r = flipsim_test::run_flipsim(f.dir, c.run.arguments);
        // The run has ended by now, so finish can collect everything that was written.
        std::string got = reader ? reader->finish() : "";
        EXPECT_EQ(r.status, c.run.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.run.message)) << r.err;
        EXPECT_EQ(got.substr(0, c.read_starts.size()), c.read_starts);
        expect_untouched(f);
    }
    // A listening socket takes the bytes over one connection, and stays a socket.
    std::string got;
    std::thread listener([&] {
        pollfd fd{f.listener, POLLIN, 0};
        // If the run never connects, the thread gives up after 10 s, so the join below cannot
        // hang. got then stays empty and the check for "hi" fails.
        if (::poll(&fd, 1, 10000) <= 0) {
            return;
        }
        int peer = ::accept(f.listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<size_t>(n));
        }
        ::close(peer);
    });
    Result sent = flipsim_test::run_flipsim(f.dir, corvash + "--uart-out sock" + talk);
    // got is written by the thread without a lock, so it may be read only after this join.
    listener.join();
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(contains(got, "hi")) << got;
    expect_untouched(f);

    // Through a link: the file it leads to takes the picture, the link stays.
    Result r = flipsim_test::run_flipsim(f.dir, corvash + "--screenshot link" + talk);
    EXPECT_EQ(r.status, 0) << r.err;
    // This comes last in the test because it replaces the contents of data, which the earlier
    // checks expect to find unchanged.
    EXPECT_EQ(read_file(f.dir + "/data").substr(1, 3), "PNG");
    expect_untouched(f, false);
}

TEST(RunnerFaults, UartLinkTouchesNothingThatIsNotItsOwn) {
    std::string dir = temp_dir();
    write_bytes(dir + "/file", "keep me");
    // A link to an ordinary file, which the runner must refuse. The next one leads to a
    // pseudo-terminal that no longer exists, which is the kind of link it may replace.
    ASSERT_EQ(::symlink("/etc/hostname", (dir + "/elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/pts/999999", (dir + "/stale").c_str()), 0);
    // A live pseudo-terminal, as another runner's link would lead to.
    int other = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // The other side of a new pseudo-terminal cannot be opened until it has been granted and
    // unlocked, so both steps are needed before it looks like one in use.
    ASSERT_EQ(::grantpt(other), 0);
    ASSERT_EQ(::unlockpt(other), 0);
    // ptsname returns a pointer to a static buffer that a later call may overwrite, so the name is
    // copied at once.
    std::string other_pts = ::ptsname(other);
    ASSERT_EQ(::symlink(other_pts.c_str(), (dir + "/live").c_str()), 0);

    struct Case {
        const char* name;
        const char* path;
        std::string message;
    };
    // other stays open throughout these runs. If it were closed earlier, the live link would lead
    // to a dead terminal and be as stale as the one taken over further down.
    const Case refused[] = {
        {"a file", "file", "exists and is not a symbolic link"},
        {"a link elsewhere", "elsewhere", "not to a pseudo-terminal; it is left as it is"},
        {"a live runner's link", "live", "a pseudo-terminal in use"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Result r = flipsim_test::run_flipsim(dir, std::string("demo --headless --uart-link ") +
                                                      c.path + " -e 'key back'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(read_file(dir + "/file"), "keep me");
    EXPECT_EQ(link_target(dir + "/elsewhere"), "/etc/hostname");
    EXPECT_EQ(link_target(dir + "/live"), other_pts);
    ::close(other);

    // A stale link of its own kind is taken over, and removed again at the end.
    Result r = flipsim_test::run_flipsim(
        dir, "demo --headless --uart-link stale --log-level info -e 'key back'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(dir + "/stale"));
}

// Waits until the path exists, at most limit.
bool wait_for(const std::string& path, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    // The path is tested before the clock, so one that already exists gives true without a sleep.
    // After that it is tried every 10 ms.
    while (!exists(path)) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Appends to seen what the child wrote within 50 ms; false once it has ended.
bool read_some(int master, std::string& seen) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) {
        return true;
    }
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    seen.append(buffer, static_cast<size_t>(n));
    return true;
}

// Reads what the child writes until it ends (or the limit passes).
std::string drain(int master, std::chrono::seconds limit) {
    std::string seen;
    auto end = Clock::now() + limit;
    while (Clock::now() < end && read_some(master, seen)) {
    }
    return seen;
}

// Reads what the child writes into seen until it holds want (true), it ends or the limit passes.
bool drain_until(int master, std::string& seen, const std::string& want,
                 std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (seen.find(want) == std::string::npos && Clock::now() < end && read_some(master, seen)) {
    }
    return seen.find(want) != std::string::npos;
}

// The parameter is the number of the signal that is sent.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, RemovesTheLinkRestoresTheTerminalAndEndsByTheSignal) {
    std::string dir = temp_dir();
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "interactive" : "headless");
        std::vector<std::string> arguments = {"demo", "--uart-link", "line"};
        if (!interactive) {
            arguments.insert(arguments.end(),
                             {"--headless", "--timeout", "60000", "-e", "wait 60000"});
        }
        int master = -1;
        int pid = flipsim_test::spawn_flipsim_on_terminal(dir, arguments, &master);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for(dir + "/line", std::chrono::seconds(10)));
        // The run has made its link and taken its removal on once it says where UART 0 is (a
        // headless run) or its front end has taken the terminal over, switching to the
        // alternate screen (an interactive one): the signal comes after that.
        std::string seen;
        ASSERT_TRUE(drain_until(master, seen, interactive ? "\x1b[?1049h" : "UART 0: /dev/pts/",
                                std::chrono::seconds(10)))
            << seen;
        ASSERT_EQ(::kill(pid, GetParam()), 0);
        seen += drain(master, std::chrono::seconds(3));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
        EXPECT_FALSE(exists(dir + "/line")) << "the link outlived the run";
        termios mode{};
        ASSERT_EQ(::tcgetattr(master, &mode), 0);
        EXPECT_NE(mode.c_lflag & ICANON, 0u) << "the terminal was left raw";
        EXPECT_NE(mode.c_lflag & ECHO, 0u) << "the terminal was left without echo";
        if (interactive) {
            EXPECT_TRUE(contains(seen, "\x1b[?1049l")) << "still in the alternate screen";
            EXPECT_TRUE(contains(seen, "\x1b[?25h")) << "the cursor stayed hidden";
        }
        ::close(master);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& param) {
                             // sigabbrev_np is a glibc function that gives the short name, such as
                             // INT for SIGINT. GoogleTest allows only letters, digits and
                             // underscores in these names, and they must differ from each other.
                             return std::string(sigabbrev_np(param.param));
                         });

} // namespace
