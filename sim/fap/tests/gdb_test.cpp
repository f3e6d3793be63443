// The package under a real debugger: flipsim --gdb with gdb-multiarch attached to it, each case
// a script for the device, the debugger's commands and what the debugger must print. The package
// is the real one (or a copy with a planted fault), as a user debugs it. One debugger takes
// several cases in turn, each against a run of its own, as a person debugs one run after another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/fap/tests/fixtures.h"
#include "tests/support/files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Every wait on a program here: far past what any case takes on a loaded machine, so that a
// debugger or a device that hangs fails the test instead of hanging it.
constexpr std::chrono::seconds PATIENCE{120};

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-gdb-test");
    return dir;
}

std::string dist(const std::string& file) {
    return std::string(FAP_DIR) + "/" + file;
}

// What a child process writes to one pipe, read as it comes.
struct Stream {
    int fd = -1;
    std::string text;
    bool ended() const { return fd < 0; }
};

// Reads every stream until done() holds or the deadline passes (false then). A stream is read
// even while the wait is for another, so that no child stalls on a full pipe.
bool read_until(const std::vector<Stream*>& streams, const std::function<bool()>& done,
                Clock::time_point deadline) {
    while (!done()) {
        std::vector<pollfd> fds;
        std::vector<Stream*> open;
        for (Stream* stream : streams) {
            if (!stream->ended()) {
                fds.push_back({stream->fd, POLLIN, 0});
                open.push_back(stream);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (open.empty() || left.count() <= 0) {
            return done();
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(open[i]->fd, buffer, sizeof buffer);
            if (n > 0) {
                open[i]->text.append(buffer, static_cast<size_t>(n));
            } else {
                ::close(open[i]->fd);
                open[i]->fd = -1;
            }
        }
    }
    return true;
}

// Starts argv[0] (a path, or a program on PATH) in the test's folder with the given standard
// streams (-1: /dev/null) and fd3 as its descriptor 3 (when not -1); -1 when it cannot start.
// The child gets SIGINT's and SIGPIPE's default actions and no blocked signals, as a program
// started from a shell has.
pid_t spawn(const std::vector<std::string>& arguments, int in, int out, int err, int fd3 = -1) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder().c_str());
    const int targets[] = {0, 1, 2};
    const int sources[] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] < 0) {
            posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null",
                                             i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
        }
    }
    if (fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t interrupt;
    sigemptyset(&none);
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &interrupt);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A pipe whose ends do not leak into the other children the test starts at the same time (each
// child's copy of an end is made by its own spawn).
bool make_pipe(int ends[2]) {
    return pipe2(ends, O_CLOEXEC) == 0;
}

// Starts the program with its standard error read into stream (and its standard output too when
// both, else /dev/null), its standard input /dev/null; -1 when it cannot start.
pid_t start(const std::vector<std::string>& arguments, Stream& stream, bool both) {
    int ends[2];
    if (!make_pipe(ends)) {
        return -1;
    }
    pid_t pid = spawn(arguments, -1, both ? ends[1] : -1, ends[1]);
    ::close(ends[1]);
    stream.fd = ends[0];
    return pid;
}

// The exit status of a child, waiting for it; -1 when it did not exit normally.
int reap(pid_t pid) {
    int raw = 0;
    if (pid <= 0 || waitpid(pid, &raw, 0) != pid) {
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Each line the debugger is sent is one command, run as a -ex command of a batch run is (not
// from a terminal): one that fails prints its error and the next one runs. Output is flushed
// after each, so that what a command printed is in the pipe before the next one runs. Each time
// the debugger has set the target running, it writes a byte to its descriptor 3.
constexpr const char* COMMAND_LOOP = R"(python
import gdb, os
gdb.events.cont.connect(lambda event: os.write(3, b"r"))
pending = b""
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        try:
            gdb.execute(line.decode(), False)
        except Exception as error:
            gdb.write(str(error) + "\n", gdb.STDERR)
        gdb.flush()
)";

// gdb-multiarch in batch mode, its commands written to it as the cases go, what it prints (its
// standard output and error together, as a terminal shows them) read as it comes.
class Debugger {
  public:
    Debugger() {
        // A debugger that died fails its cases (their marks never come) instead of ending the
        // test program at the next command written to it.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        int resumed[2];
        if (!make_pipe(in) || !make_pipe(out) || !make_pipe(resumed)) {
            return;
        }
        pid_ = spawn({"gdb-multiarch", "-q", "-batch", "-nx", "-ex", COMMAND_LOOP}, in[0], out[1],
                     out[1], resumed[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(resumed[1]);
        commands_ = in[1];
        output.fd = out[0];
        resumes.fd = resumed[0];
    }

    // The end of the commands ends the debugger (one that does not end by then is killed).
    ~Debugger() {
        if (commands_ >= 0) {
            ::close(commands_);
        }
        auto ended = [&] { return output.ended() && resumes.ended(); };
        if (!read_until({&output, &resumes}, ended, Clock::now() + PATIENCE) && pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        for (Stream* stream : {&output, &resumes}) {
            if (!stream->ended()) {
                ::close(stream->fd);
            }
        }
        reap(pid_);
    }

    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    bool started() const { return pid_ > 0; }

    void send(const std::string& command) {
        std::string line = command + "\n";
        if (commands_ >= 0 &&
            ::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::close(commands_);
            commands_ = -1;
        }
    }

    // Ctrl-C, as typed at the debugger's terminal (never a kill of -1: every process).
    void interrupt() const {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
        }
    }

    Stream output;
    Stream resumes; // a byte each time the debugger set the target running

  private:
    pid_t pid_ = -1;
    int commands_ = -1;
};

struct Debugged {
    int status = -1;     // flipsim's exit status
    std::string gdb;     // what the debugger printed for the case, and only for it
    std::string flipsim; // flipsim's standard error
};

// One case: a run of the package (path) with script under --gdb-wait on a Unix socket of its
// own, and the debugger's commands against it.
struct Session {
    std::string name;
    std::string path;
    std::string script;
    std::vector<std::string> commands;
    bool interrupt = false; // Ctrl-C once the debugger has attached and continued
    int timeout_ms = 60000;
    bool file = false;  // the debugger has the package as its file, as a developer types it
    bool local = false; // it reads its files from the disk (an empty sysroot), as the attach
                        // line the runner prints has it
};

// Breakpoint numbers in a case's commands and expected lines count from the case's start: the
// debugger's own count goes on from one case to the next, so each is moved past those before.
std::string renumbered(const std::string& text, int before) {
    static const std::regex numbered("(reakpoint |atchpoint |delete )([0-9]+)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), numbered), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        out += (*it)[1].str() + std::to_string(std::stoi((*it)[2].str()) + before);
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

// Runs one case on the debugger, which may have run others before: what they left (breakpoints,
// the file, the sysroot) is cleared first, and the case's output is what the debugger printed
// between the case's two marks. before is set to the count of breakpoints made before the case.
Debugged debug(Debugger& gdb, const Session& session, int& before) {
    Debugged out;
    const auto deadline = Clock::now() + PATIENCE;
    const std::string opened = "@@ " + session.name + " starts, breakpoints before it:";
    const std::string closed = "@@ " + session.name + " is over";
    gdb.send("echo " + opened);
    gdb.send("output $bpnum"); // void before the first
    gdb.send("echo \\n");
    size_t from = std::string::npos;
    if (!read_until(
            {&gdb.output, &gdb.resumes},
            [&] {
                size_t at = gdb.output.text.find(opened);
                size_t eol = at == std::string::npos ? at : gdb.output.text.find('\n', at);
                if (eol == std::string::npos) {
                    return false;
                }
                before = std::atoi(gdb.output.text.c_str() + at + opened.size());
                from = eol + 1;
                return true;
            },
            deadline)) {
        return out;
    }
    gdb.send("delete");
    // Quietly: the question undisplay asks is not one a case answers.
    gdb.send("set confirm off");
    gdb.send("undisplay");
    gdb.send("set confirm on");
    gdb.send(session.file ? "file " + session.path : "file");
    gdb.send(session.local ? "set sysroot" : "set sysroot target:");

    // The debugger is up and waiting before the device starts, and connects as soon as the device
    // prints its attach line (the socket is there before it listens and before the files it serves
    // are written): the debugger's own start is not part of the device's wait for it, which is
    // the run's timeout.
    std::string socket = folder() + "/" + session.name + ".sock";
    std::vector<std::string> flipsim = {FLIPSIM_PATH,
                                        session.path,
                                        "--headless",
                                        "--timeout",
                                        std::to_string(session.timeout_ms),
                                        "--gdb",
                                        "unix:" + socket,
                                        "--gdb-wait",
                                        "-e",
                                        session.script};
    if (session.interrupt) {
        // Ctrl-C comes from a person at the prompt: the device runs at their pace.
        flipsim.push_back("--realtime");
    }
    Stream device;
    pid_t pid = start(flipsim, device, false);
    read_until(
        {&gdb.output, &gdb.resumes, &device},
        [&] { return device.text.find("attach with") != std::string::npos || device.ended(); },
        deadline);

    gdb.send("target extended-remote " + socket);
    // The mark the Ctrl-C waits for: the attach is over, the next command is the first given.
    const std::string attached = "\nattached, the commands follow\n";
    const size_t resumes = gdb.resumes.text.size();
    if (session.interrupt) {
        gdb.send("echo attached, the commands follow\\n");
    }
    for (const std::string& command : session.commands) {
        gdb.send(renumbered(command, before));
    }
    // A run still going on is left to go on, as when the debugger quits; after a kill the
    // debugger still holds the connection the run's end closed, and lets it go too, so that the
    // next case's file command does not try to close the files it read through it (a run that
    // exited closed the connection already, and the debugger saw it).
    gdb.send("python if gdb.selected_inferior().connection is not None: gdb.execute('disconnect')");
    gdb.send("echo " + closed + "\\n");
    auto running = [&] {
        return gdb.output.text.find(attached, from) != std::string::npos &&
               gdb.resumes.text.size() > resumes;
    };
    if (session.interrupt && read_until({&gdb.output, &gdb.resumes, &device}, running, deadline)) {
        // Ctrl-C once the debugger has attached (its files read, its first stop printed) and
        // set the target running with the command after the mark: one that comes while it
        // still attaches only breaks the attach. The pause is a person's, after the continue.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gdb.interrupt();
    }
    size_t to = std::string::npos;
    read_until(
        {&gdb.output, &gdb.resumes, &device},
        [&] {
            to = gdb.output.text.find(closed, from);
            return to != std::string::npos && device.ended();
        },
        deadline);
    if (!device.ended()) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
        ::close(device.fd);
    }
    out.status = reap(pid);
    out.gdb = gdb.output.text.substr(from, to == std::string::npos ? to : to - from);
    out.flipsim = device.text;
    return out;
}

// A copy of the app's package whose function starts with the given instructions, its debug file
// beside it under the name the package's debug link gives.
std::string planted(const std::string& name, const std::string& app, const std::string& function,
                    std::vector<uint16_t> code) {
    fap_test::PackageBytes bytes(fap_test::read_bytes(dist(app + ".fap")));
    bytes.patch_function(function, code);
    std::string path = folder() + "/" + name + ".fap";
    fap_test::write_bytes(path, bytes.bytes());
    fap_test::write_bytes(folder() + "/" + app + ".debug",
                          fap_test::read_bytes(dist(app + ".debug")));
    return path;
}

// The lines in order: each must come after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << part << "\n" << text;
        at = found + part.size();
    }
}

// Calls run(i) for each i below count on a few threads at once: each is a debugger with its
// cases (their own sockets and files), and most of a case's time is waiting (the programs'
// start, the device's real-time waits), not work.
template <typename Run> void side_by_side(size_t count, Run run) {
    constexpr size_t WORKERS = 4;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(WORKERS, count); ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                run(i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Every bound on the host's clock here (the Ctrl-C's delay, the real-time waits, the timeouts
// that are also --gdb-wait's wait for the debugger) covers gdb-multiarch's connect and a
// person's pace: the debugger is the same program in every build, already up when the device
// starts, and the device's share of it, the run's own start, is a fraction of a second in the
// sanitizer builds too. None is scaled.
TEST(PackageDebugger, GdbStopsWhereAskedAndShowsTheGuest) {
    struct Case {
        const char* name;
        const char* app;
        std::vector<uint16_t> planted; // planted_in's first instructions, when not empty
        std::string script;
        bool interrupt; // Ctrl-C once the app runs
        std::vector<std::string> commands;
        std::vector<std::string> expected; // in the debugger's output, in this order
        int status;
        int timeout_ms = 60000;
        bool file = false;  // the debugger has the package as its file
        bool local = false; // and reads its files from the disk, as the attach line says
        const char* planted_in = "input_callback";
    };
    const Case cases[] = {
        {"BreakpointShowsTheRecord",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"break pulse_channel.cpp:27 if channel->duty_percent != 0", "continue", "print *channel",
          "info threads", "info registers pc d0 fpscr", "print channel->duty_percent = 12.5",
          "print *channel"},
         // Registers include the FPU's; a write to guest memory is what the next read sees.
         {"hit Breakpoint 1, pulse_callback (", "pulse_channel.cpp:27", "= {pin = 0x",
          "duty_percent = 47", "\"vellano\"", "\"irq\"", "pulse_callback (", "\npc ",
          "<pulse_callback(void*)+", "\nd0 ", "\nfpscr ", "= 12.5", "duty_percent = 12.5"},
         0},
        {"ReadWatchpointStopsAtTheLoad",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"break pulse_channel.cpp:27 if channel->duty_percent != 0", "continue", "delete",
          "rwatch -l channel->hold", "continue", "bt"},
         {"Hardware read watchpoint 2: -location channel->hold", "Value = false", "hold_load (",
          "accel.h:", "pulse_callback ("},
         0},
        {"WatchpointStopsAtTheStore",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 200; pwm C1 60; pwm C0 60; wait 200; key back",
         false,
         {"break pulse_channel.cpp:27 if channel->duty_percent == 47", "continue", "delete",
          "watch -l channel->duty_percent", "continue", "bt"},
         {"Hardware watchpoint 2: -location channel->duty_percent", "Old value = 47",
          "New value = 60", "duty_store (", "accel.h:", "pulse_callback ("},
         0},
        {"WatchpointSeesTheFirmwareWriteTheMessage",
         "vellano",
         {},
         "wait 300; key ok; wait 300; key back",
         false,
         {"break vellano_app.cpp:78", "continue", "watch -l event", "delete 1", "continue", "bt"},
         // The queue copies the key's event into the app's buffer: the stop is right after the
         // call that did it, in the app's frame.
         {"Hardware watchpoint 2: -location event",
          "Old value = ", "New value = {kind = 0 '\\000', input = {sequence = 1, key = 4",
          "in vellano_app (", "vellano_app.cpp:78", "#1  0x10000ffc in firmware () from "},
         0},
        {"BacktraceThroughTheWorker",
         "corvash",
         {},
         "uart \"x\"; wait 500; key back",
         false,
         {"break uart_echo_push_byte", "continue", "bt", "info threads", "thread 1", "bt",
          "thread 2", "finish"},
         // The worker's frames end where the firmware started the thread; the app's thread is
         // inside the firmware function it called, named.
         {"hit Breakpoint 1, uart_echo_push_byte (", "#0  uart_echo_push_byte (", "echo_model.cpp:",
          "uart_echo_worker (", "worker.cpp:", "#3  0x10000ffc in firmware () from ", "\"corvash\"",
          "\"UsbUartWorker\"", "#0  0x", " in view_dispatcher_run ()", "corvash_app (",
          "corvash_app.cpp:", "in firmware () from ", "drain (", "worker.cpp:4"},
         0},
        // The app runs on well past the Ctrl-C, which comes a tenth of a second after the
        // continue (later on a loaded machine: the wait is idle, real time, paced from the
        // run's start).
        {"CtrlCHalts",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 2000; key back",
         true,
         {"continue", "info threads"},
         {"received signal SIGINT", "\"vellano\""},
         0,
         // A Ctrl-C that was lost fails the case here, not after a minute.
         10000},
        {"NextStepsOverAFirmwareCall",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"hbreak pulse_channel.cpp:10", "continue", "next", "bt 1"},
         {"Hardware assisted breakpoint 1", "pulse_channel.cpp:10", "\n12\t",
          "#0  pulse_callback ("},
         0},
        {"KillEndsTheRun",
         "vellano",
         {},
         "wait 3000; key back",
         false,
         {"kill"},
         {"[Inferior 1 (Remote target) killed]"},
         3},
        {"NullStoreStopsWithSigsegv",
         "vellano",
         {0x2000, 0x6000}, // movs r0, #0; str r0, [r0]
         "key ok; key back",
         false,
         {"continue", "bt 1", "continue"},
         {"received signal SIGSEGV", "input_callback (", "vellano_app.cpp:43", "#0  ",
          "input_callback (", "exited with code 03"},
         3},
        {"UndefinedInstructionStopsWithSigill",
         "vellano",
         {0xDE00}, // udf #0
         "key ok; key back",
         false,
         {"continue", "continue"},
         {"received signal SIGILL", "input_callback (", "vellano_app.cpp:", "exited with code 03"},
         3},
        {"BkptStopsWithSigtrap",
         "vellano",
         {0xBE01}, // bkpt #1
         "key ok; key back",
         false,
         {"continue", "continue"},
         {"\"gui\" received signal SIGTRAP", "input_callback (",
          "vellano_app.cpp:", "exited with code 03"},
         3},
        {"PatchedCodeIsWhatRuns",
         "vellano",
         {},
         // The key handler runs once (and is translated) before the patch, once after.
         "key ok; wait 300; pwm C1 47; pwm C0 47; wait 500; key ok; wait 500; key back",
         false,
         {"break pulse_callback", "continue", "delete",
          "set {unsigned short}input_callback = 0xde00", "continue", "bt 1"},
         {"hit Breakpoint 1, pulse_callback (", "received signal SIGILL", "#0  input_callback ("},
         3},
        {"APatchInTheStoppedBlockRunsAtOnce",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         // The instruction after the stop is in the block the core stopped in: the same call
         // (the same channel) runs into it, not a later one.
         {"break pulse_callback", "continue", "delete", "set {unsigned short}($pc + 2) = 0xde00",
          "stepi", "print $pc", "continue"},
         {"hit Breakpoint 1, pulse_callback (context=0x20101020)",
          "= (void (*)(void)) 0x20001002 <pulse_callback(void*)+2>", "received signal SIGILL",
          "0x20001002 in pulse_callback (context=0x20101020)"},
         3},
        {"FinishOutOfACallbackStopsInTheFirmware",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"break pulse_callback", "continue", "delete", "finish", "bt", "continue"},
         {"hit Breakpoint 1, pulse_callback (", "\n0x10000ffc in firmware () from ",
          "#0  0x10000ffc in firmware () from ", "exited normally"},
         0},
        {"GuestStuckAtTheTimeoutEndsWithTheExitPacket",
         "vellano",
         {0xE7FE}, // b . : the key handler never returns
         "key ok; wait 5000; key back",
         false,
         {"continue"},
         {"exited with code 04"},
         4,
         // The watchdog's bound, which the guest spins out: the debugger is up before the
         // device starts and connects once the device prints its attach line, so the attach
         // wait (the same bound) needs no room for its start.
         250},
        {"PackageAsTheFileNamesTheFirmware",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"break pulse_callback", "continue", "bt", "info threads"},
         // The same frames as with the server's copy: the firmware's names, the end at firmware.
         {"hit Breakpoint 1, pulse_callback (", "#0  pulse_callback (",
          "#1  0x10000ffc in firmware () from ", "\"vellano\"",
          " in furi_message_queue_get () from "},
         0,
         60000,
         true},
        // The attach line as printed: the server's copy read from the disk is placed as the one
        // read through the connection, and GDB has no warning to give.
        {"AttachLineGivesTheNamesWithoutAWarning",
         "vellano",
         {},
         "pwm C1 47; pwm C0 47; wait 1000; key back",
         false,
         {"break render_callback", "continue", "bt", "delete", "continue"},
         {"Breakpoint 1 at 0x2000", "hit Breakpoint 1, render_callback (", "#0  render_callback (",
          "#1  0x10000ffc in firmware () from /tmp/flipsim-gdb-", "exited normally"},
         0,
         60000,
         false,
         true},
        // The GUI thread is a thread while it runs the view's draw callback (under the view's
        // model lock), with the package as the file too.
        {"DrawCallbackRunsOnTheGuiThread",
         "corvash",
         {},
         "uart \"x\"; wait 500; key back",
         false,
         {"break uart_echo_view_draw_callback", "continue", "info threads", "bt", "delete",
          "continue"},
         {"Thread 2 \"gui\" hit Breakpoint 1, uart_echo_view_draw_callback (", "Target Id",
          "\"corvash\"", " in view_dispatcher_run () from /tmp/flipsim-gdb-", "* 2", "\"gui\"",
          " uart_echo_view_draw_callback (", "#1  0x10000ffc in firmware () from ",
          "exited normally"},
         0,
         60000,
         true,
         true},
        // Ctrl-C while the draw callback hangs (under the model lock): the GUI thread is the
        // one stopped, in the callback.
        {"CtrlCInAHangingDrawCallback",
         "corvash",
         {0xE7FE}, // b .
         "uart \"x\"; wait 3000; key back",
         true,
         {"continue", "info threads", "bt", "kill"},
         {"Thread 2 \"gui\" received signal SIGINT", "uart_echo_view_draw_callback (", "* 2",
          "\"gui\"", " uart_echo_view_draw_callback (", "#1  0x10000ffc in firmware () from ",
          "[Inferior 1 (Remote target) killed]"},
         3,
         10000,
         false,
         true,
         "uart_echo_view_draw_callback"},
    };
    // The planted copies first, one at a time: they share the debug files beside them.
    std::vector<std::string> packages;
    for (const Case& c : cases) {
        packages.push_back(c.planted.empty() ? dist(std::string(c.app) + ".fap")
                                             : planted(c.name, c.app, c.planted_in, c.planted));
    }
    // The debuggers, each taking its cases in turn, dealt out in order: any case may follow any
    // other. After a stop on a signal, GDB shows its next attach as a stop on a signal too
    // ("Program received signal SIGTRAP" where a first attach shows only where the core stands:
    // its attach stop leaves the last stop's "by a signal" as it was), so a case that looks for
    // a SIGTRAP names the thread that takes it, which the attach's line does not. Two debuggers:
    // a GDB's start costs more than most cases, and two side by side keep the wall time short.
    constexpr size_t DEBUGGERS = 2;
    std::vector<std::vector<size_t>> debuggers(DEBUGGERS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        debuggers[i % DEBUGGERS].push_back(i);
    }
    std::vector<Debugged> runs(std::size(cases));
    std::vector<int> before(std::size(cases), 0);
    side_by_side(debuggers.size(), [&](size_t d) {
        Debugger gdb;
        for (size_t i : debuggers[d]) {
            const Case& c = cases[i];
            runs[i] = debug(gdb,
                            {c.name, packages[i], c.script, c.commands, c.interrupt, c.timeout_ms,
                             c.file, c.local},
                            before[i]);
        }
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const Debugged& run = runs[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const std::string& line : c.expected) {
            expected.push_back(renumbered(line, before[i]));
        }
        expect_in_order(run.gdb, expected);
        EXPECT_EQ(run.gdb.find("Backtrace stopped"), std::string::npos) << run.gdb;
        // Attaching finds every file it looks for, and the connection ends in order.
        for (const char* unwanted : {"does not support file transfer", "not found in",
                                     "Connection reset", "Remote communication error"}) {
            EXPECT_EQ(run.gdb.find(unwanted), std::string::npos) << unwanted << "\n" << run.gdb;
        }
        if (c.local) {
            EXPECT_EQ(run.gdb.find("warning"), std::string::npos) << run.gdb;
        }
        EXPECT_EQ(run.status, c.status) << run.flipsim;
        if (c.status == 4) {
            // The run's end is the stuck guest's, not a timeout that came before it.
            EXPECT_NE(run.flipsim.find("guest code did not return"), std::string::npos)
                << run.flipsim;
        }
    }
}

// A person looking at a stopped core for longer than the run's timeout stops time with it:
// neither the deadline nor the watchdogs count the halt.
// The timeout (the run's simulated bound) is well past the script's end, and is also
// --gdb-wait's wait for the debugger, which is up before the device starts; the halt outlasts it
// and the runner's watchdog, which fires 250 ms past the bound once the core has stood still for
// 250 ms.
TEST(PackageDebugger, AHaltLongerThanTheTimeoutIsNoTimeout) {
    const int timeout_ms = 500;
    Debugger gdb;
    ASSERT_TRUE(gdb.started());
    int before = 0;
    Debugged run = debug(
        gdb,
        {"HaltOutlastsTheTimeout",
         dist("vellano.fap"),
         "pwm C1 47; pwm C0 47; wait 100; key back",
         {"break pulse_callback", "continue",
          "shell sleep " + std::to_string((timeout_ms + 1000) / 1000.0), "delete", "continue"},
         false,
         timeout_ms},
        before);
    expect_in_order(run.gdb, {"hit Breakpoint 1, pulse_callback (", "exited normally"});
    EXPECT_EQ(run.status, 0) << run.flipsim;
}

// lldb's gdb-remote, over TCP: the core it is told of is a Thumb-only M-profile one, so the
// package's code disassembles as Thumb-2 (as ARM it is nonsense).
TEST(PackageDebugger, LldbSeesAThumbOnlyCore) {
    const auto deadline = Clock::now() + PATIENCE;
    Stream device;
    pid_t pid = start({FLIPSIM_PATH, dist("vellano.fap"), "--headless", "--timeout", "60000",
                       "--gdb", "0", "--gdb-wait", "-e", "wait 300; key back"},
                      device, false);
    ASSERT_GT(pid, 0);
    const std::string before_port = "extended-remote 127.0.0.1:";
    read_until(
        {&device},
        [&] {
            size_t at = device.text.find(before_port);
            return device.ended() ||
                   (at != std::string::npos && device.text.find('\'', at) != std::string::npos);
        },
        deadline);
    size_t at = device.text.find(before_port);
    ASSERT_NE(at, std::string::npos) << device.text;
    std::string port = device.text.substr(at + before_port.size());
    port = port.substr(0, port.find('\''));
    Stream lldb;
    pid_t debugger = start({"lldb", "-b", "-o", "gdb-remote " + port, "-o", "disassemble -c 2",
                            "-o", "target list", "-o", "process detach"},
                           lldb, true);
    ASSERT_GT(debugger, 0);
    bool ended = read_until(
        {&device, &lldb}, [&] { return device.ended() && lldb.ended(); }, deadline);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::kill(debugger, SIGKILL);
    }
    EXPECT_TRUE(ended) << lldb.text << device.text;
    EXPECT_EQ(reap(debugger), 0) << lldb.text;
    expect_in_order(lldb.text, {"stop reason = signal SIGTRAP", "(lldb) disassemble -c 2",
                                "->  0x2000", ": push", "arch=armv7em-", "Process 1 detached"});
    EXPECT_EQ(lldb.text.find("unknown opcode"), std::string::npos) << lldb.text;
    EXPECT_EQ(reap(pid), 0) << device.text;
}

} // namespace
