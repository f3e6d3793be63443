// What a run leaves behind, from the outside: a run that fails after it started keeps every
// output it was asked for, whole and finished up to its end (the evidence of the failure), and
// the runner reads, writes and removes nothing but its own files, never waits on a file past its
// deadline, and never follows a link a package or a planted file lays for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

extern char** environ;

namespace {

using flipsim_test::contains;
using test_support::read_file;

const std::string DIST = FLIPSIM_DIST;

std::string temp_dir() {
    return test_support::make_temp_dir("flipsim-evidence");
}

int shell(const std::string& command) {
    return test_support::run_command_line(command);
}

// Standard output of a shell command, or "<failed>" when it did not exit 0.
std::string shell_output(const std::string& command) {
    test_support::ChildRun how;
    how.out = test_support::make_temp_dir("flipsim-evidence-out") + "/out";
    how.err = how.out;
    int status = test_support::run_command_line(command, how);
    std::string text = read_file(how.out);
    std::filesystem::remove_all(std::filesystem::path(how.out).parent_path());
    return status == 0 ? text : "<failed>";
}

// The time of a dump's last "#T" line in seconds, by its own $timescale; -1 without one.
double last_time_s(const std::string& vcd) {
    size_t scale_at = vcd.find("$timescale");
    size_t at = vcd.rfind("\n#");
    if (scale_at == std::string::npos || at == std::string::npos) {
        return -1;
    }
    std::string scale = vcd.substr(scale_at + 10, vcd.find("$end", scale_at) - scale_at - 10);
    double factor = std::atof(scale.c_str());
    const std::pair<const char*, double> units[] = {
        {"ps", 1e-12}, {"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}};
    for (const auto& [unit, seconds] : units) {
        if (contains(scale, unit)) {
            factor *= seconds;
            break;
        }
    }
    return std::atof(vcd.c_str() + at + 2) * factor;
}

// The dump as GTKWave's tools read it: converted to FST by vcd2fst and back by fst2vcd;
// "<failed>" when either refuses it.
std::string through_gtkwave(const std::string& vcd) {
    std::string fst = vcd + ".fst";
    if (shell("vcd2fst '" + vcd + "' '" + fst + "'") != 0) {
        return "<failed>";
    }
    std::string back = shell_output("fst2vcd '" + fst + "'");
    ::unlink(fst.c_str());
    return back;
}

// The bytes sigrok's UART decoder reads on UART0_RX of a dump, one "uart-1: 68" line each.
// Read at 100 ns a sample (some 87 a bit at 115200 Bd), as the trace guide reads bytes, with
// every stretch without a change cut to 100 us (1000 samples): at the dump's own 1 ns sigrok
// makes a thousand million samples of each second, and even at 100 ns its work is in the idle
// line. The longest stretch inside a frame, a start bit and eight zeros, is 78 us, so every
// frame is read as it is.
std::string sigrok_rx_bytes(const std::string& vcd) {
    return shell_output("sigrok-cli -i '" + vcd +
                        "' -I vcd:downsample=100:compress=1000 -P "
                        "uart:rx=UART0_RX:baudrate=115200 -A uart=rx-data");
}

// A run that fails after it started (an expectation, the timeout, a package's run) keeps each
// output whole: the trace opens in GTKWave's converter and in sigrok with the bytes it carried,
// the UART log and output, the log, the screenshot, the counts and the coverage are all there.
TEST(RunEvidence, AFailingRunKeepsEveryOutputWholeUpToItsEnd) {
    struct Case {
        const char* name;
        std::string run; // what follows the outputs
        int status;
        bool package;
    };
    const std::string outputs = " --trace t.vcd --uart-log u.log --uart-out o.bin --log l.log "
                                "--screenshot s.png --transcript tr.txt";
    const Case cases[] = {
        {"expectation",
         "corvash --headless" + outputs +
             " -e 'uart \"hello\\r\"; wait 50; expect screen \"nothere\"; key back'",
         7, false},
        // The deadline is on the device's clock, and sigrok reads each of its seconds in a
        // quarter of a second: 200 ms is well past the echo.
        {"timeout",
         "corvash --headless --timeout 200" + outputs + " -e 'uart \"hello\\r\"; wait 5000'", 4,
         false},
        {"package",
         "'" + DIST + "/corvash.fap' --headless --stats st.json --coverage c.info" + outputs +
             " -e 'uart \"hello\\r\"; wait 50; expect screen \"nothere\"'",
         7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = temp_dir();
        flipsim_test::RunResult result = flipsim_test::run_flipsim(dir, c.run);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string vcd = read_file(dir + "/t.vcd");
        // The dump runs on to the run's end, past the last byte's frames.
        EXPECT_GE(last_time_s(vcd), 0.05) << vcd.substr(vcd.size() > 200 ? vcd.size() - 200 : 0);
        std::string read_back = through_gtkwave(dir + "/t.vcd");
        EXPECT_TRUE(contains(read_back, "UART0_RX")) << read_back;
        EXPECT_DOUBLE_EQ(last_time_s(read_back), last_time_s(vcd));
        std::string bytes = sigrok_rx_bytes(dir + "/t.vcd");
        EXPECT_TRUE(contains(bytes, "68\nuart-1: 65\nuart-1: 6C\nuart-1: 6C\nuart-1: 6F")) << bytes;
        EXPECT_TRUE(contains(read_file(dir + "/u.log"), "RX 68 65 6c 6c 6f 0d"));
        EXPECT_TRUE(contains(read_file(dir + "/o.bin"), "hello\r"));
        EXPECT_TRUE(contains(read_file(dir + "/l.log"), "[D][CORVASH]"));
        EXPECT_EQ(read_file(dir + "/s.png").substr(1, 3), "PNG");
        // The transcript says how the run ended, as its exit status does.
        std::string transcript = read_file(dir + "/tr.txt");
        EXPECT_TRUE(contains(transcript, "\nstatus " + std::to_string(c.status) + "\n"))
            << transcript;
        if (c.package) {
            EXPECT_TRUE(contains(read_file(dir + "/st.json"), "\"functions\": {\""));
            EXPECT_TRUE(contains(read_file(dir + "/c.info"), "end_of_record"));
        }
        std::filesystem::remove_all(dir);
    }
}

// An output that fails as a failed run finishes it is named, and the run keeps its own status.
TEST(RunEvidence, AnOutputThatFailsAsAFailedRunEndsIsNamed) {
    std::string dir = temp_dir();
    if (!test_support::make_device(dir + "/full", 7)) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    flipsim_test::RunResult result = flipsim_test::run_flipsim(
        dir, "corvash --headless --trace full -e 'uart \"x\"; wait 10; expect screen \"no\"'");
    EXPECT_EQ(result.status, 7);
    EXPECT_TRUE(contains(result.err, "flipsim: --trace: cannot write 'full': No space left"))
        << result.err;
    std::filesystem::remove_all(dir);
}

// A run that fails after a hundred seconds of device time (past the 64 MHz counter's wrap at
// 67 s) still ends its dump at its end. The trace's writer runs behind the device by its
// horizon and more, so a dump that is not finished at the run's end stops seconds short of it,
// whatever the run's length, while each second of it is four hundred edges to play and write.
TEST(RunEvidence, ALongFailingRunsTraceReachesItsEnd) {
    std::string dir = temp_dir();
    flipsim_test::RunResult result = flipsim_test::run_flipsim(
        dir, "vellano --headless --timeout 200000 --pwm C1=30,C0=70 --trace t.vcd "
             "-e 'wait 100000; expect screen \"nothere\"'");
    EXPECT_EQ(result.status, 7) << result.err;
    EXPECT_GE(last_time_s(read_file(dir + "/t.vcd")), 100.0);
    EXPECT_GE(last_time_s(through_gtkwave(dir + "/t.vcd")), 100.0);
    std::filesystem::remove_all(dir);
}

// A run refused before the device started leaves nothing: not the log it had opened, not a line
// in a log that was there already.
TEST(RunEvidence, ARunRefusedAtBootLeavesTheLogAsItWas) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::ofstream(dir + "/old.log") << "before\n";
    for (const char* log : {"new.log", "old.log"}) {
        SCOPED_TRACE(log);
        flipsim_test::RunResult result =
            flipsim_test::run_flipsim(dir, std::string("corvash --headless --timeout 200 --log ") +
                                               log + " --trace fifo -e 'wait 10'");
        EXPECT_EQ(result.status, 6) << result.err;
    }
    EXPECT_EQ(test_support::kind_of(dir + "/new.log"), "absent");
    EXPECT_EQ(read_file(dir + "/old.log"), "before\n");
    std::filesystem::remove_all(dir);
}

// Runs flipsim in dir under a bound of its own, so that a run that blocks fails the test (status
// 124) instead of holding it; the output is standard error and standard output together.
struct Bounded {
    int status;
    std::string output;
};

// environment: "NAME=value" entries for the run.
Bounded run_bounded(const std::string& dir, const std::string& arguments,
                    const std::vector<std::string>& environment = {}) {
    test_support::ChildRun how;
    how.folder = dir;
    how.env = environment;
    how.out = dir + "/.output";
    how.err = how.out;
    how.bound_ms = 60000;
    Bounded result{test_support::run_command_line("'" FLIPSIM_PATH "' " + arguments, how),
                   read_file(how.out)};
    ::unlink(how.out.c_str());
    return result;
}

// An interactive run on a terminal of its own; returns its exit status, -1 if it did not end
// within 30 s. What it draws is read and dropped, so it never waits on the terminal.
int run_on_terminal(const std::string& dir, const std::vector<std::string>& arguments) {
    int master = -1;
    pid_t pid = flipsim_test::spawn_flipsim_on_terminal(dir, arguments, &master);
    if (pid < 0) {
        return -1;
    }
    int status = -1;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        char buffer[4096];
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0 && ::read(master, buffer, sizeof buffer) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(master);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A recording of a session refused before the device booted is not made, and one that was there
// already is left as it was.
TEST(RunEvidence, ASessionRefusedAtBootLeavesItsRecordingAsItWas) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::ofstream(dir + "/old.txt") << "key ok\n";
    for (const char* record : {"new.txt", "old.txt"}) {
        SCOPED_TRACE(record);
        EXPECT_EQ(run_on_terminal(dir, {"corvash", "--timeout", "200", "--log", "l.log", "--record",
                                        record, "--trace", "fifo"}),
                  6);
    }
    EXPECT_EQ(test_support::kind_of(dir + "/new.txt"), "absent");
    EXPECT_EQ(read_file(dir + "/old.txt"), "key ok\n");
    std::filesystem::remove_all(dir);
}

// A package path that is not a regular file, or is far larger than any package, is refused with
// one line naming it, before a byte is read: nothing aborts, blocks or reads for long.
TEST(RunEvidence, APackageThatIsNotARegularFileIsRefusedBeforeItIsRead) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkdir((dir + "/folder.fap").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo.fap").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.fap").c_str()), 0);
    // 600 MB long, and sparse: nothing of it on the disk.
    std::ofstream(dir + "/big.fap").close();
    ASSERT_EQ(::truncate((dir + "/big.fap").c_str(), 600l << 20), 0);
    struct Case {
        const char* file;
        const char* why;
    };
    const Case cases[] = {
        {"folder.fap", "is a folder, not a file"},
        {"fifo.fap", "is not a regular file"},
        {"zero.fap", "is not a regular file"},
        {"big.fap", "is larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bounded result = run_bounded(dir, std::string(c.file) + " --headless -e 'wait 10'");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, std::string("flipsim: the package: cannot read '") + c.file +
                                     "': " + c.why + "\n");
    }
    std::filesystem::remove_all(dir);
}

// A run that ended by its deadline while its trace goes to a FIFO whose reader never reads ends
// all the same, a short grace after, saying so: finishing its outputs cannot hold it open. The
// grace is shortened for the test, as its length proves nothing.
TEST(RunEvidence, AnOutputNobodyReadsCannotHoldAnEndedRunOpen) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkfifo((dir + "/trace").c_str(), 0644), 0);
    // Opened to read, then never read: the pipe fills and the writer waits. A pipe of one page,
    // which two seconds of the trace overfill: a run that waits on it ends by the watchdog of
    // its deadline on the wall clock, and that is two seconds too.
    int reader = ::open((dir + "/trace").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    Bounded result = run_bounded(dir,
                                 "vellano --headless --timeout 2000 --pwm C1=30,C0=70 "
                                 "--trace trace -e 'wait 600000'",
                                 {"FLIPSIM_RUN_END_GRACE_MS=400"});
    ::close(reader);
    EXPECT_EQ(result.status, 4) << result.output;
    EXPECT_TRUE(contains(result.output, "the run did not end within 2000 ms (--timeout)"))
        << result.output;
    EXPECT_TRUE(contains(result.output, "the run's outputs were not finished within 400 ms"))
        << result.output;
    std::filesystem::remove_all(dir);
}

// A copy of the package whose debug link names name instead of its .debug file.
void write_package_linking(const std::string& path, const std::string& name) {
    std::string bytes = read_file(DIST + "/corvash.fap");
    size_t at = bytes.find(std::string("corvash.debug\0", 14));
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(name.size(), 15u); // the section's room, with the end byte
    bytes.replace(at, name.size() + 1, name + '\0');
    std::ofstream(path, std::ios::binary) << bytes;
}

// Under --gdb the debug link is joined to the runner's temporary folder: one that leads out of it
// is ignored, with one line saying so. The file it names is left as it was and nothing appears
// where it points, for the whole run.
TEST(RunEvidence, AHostileDebugLinkLeavesTheFileItNamesUntouchedAndCreatesNothing) {
    std::string dir = temp_dir();
    // "../" from the runner's folder in /tmp: a victim there, and a name that does not exist.
    char victim[] = "/tmp/fsv-XXXXXX";
    int fd = ::mkstemp(victim);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
    std::string absent = std::string(victim) + "n";
    // Both links at once, each package in a folder of its own with a debug file beside it, for
    // a link to lead to. Held to the wall clock for a while, so the test can look while they run.
    struct Case {
        std::string target;
        std::string name;
        std::string dir;
        std::thread run;
    };
    Case cases[] = {{victim, "", dir + "/victim", {}}, {absent, "", dir + "/absent", {}}};
    std::atomic<int> running = 2;
    for (Case& c : cases) {
        c.name = "../" + c.target.substr(5);
        std::filesystem::create_directory(c.dir);
        std::ofstream(c.dir + "/corvash.debug", std::ios::binary)
            << read_file(DIST + "/corvash.debug");
        write_package_linking(c.dir + "/corvash.fap", c.name);
        c.run = std::thread([&c, &running] {
            Bounded result =
                run_bounded(c.dir, "corvash.fap --headless --realtime --gdb 0 -e 'wait 700'");
            --running;
            SCOPED_TRACE(c.target);
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_TRUE(contains(result.output, "flipsim: gdb: the package's debug link '" +
                                                    c.name + "' is not a plain file name"))
                << result.output;
        });
    }
    // Looked at until both runs have ended, and once more after.
    std::string appeared;
    for (bool last = false; !last;) {
        last = running == 0;
        if (test_support::kind_of(absent) != "absent") {
            appeared = test_support::kind_of(absent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (Case& c : cases) {
        c.run.join();
    }
    EXPECT_EQ(appeared, "");
    EXPECT_EQ(test_support::kind_of(absent), "absent");
    EXPECT_EQ(read_file(victim), "keep");
    ::unlink(victim);
    ::unlink(absent.c_str());
    std::filesystem::remove_all(dir);
}

// The other debug links that cannot stand in the runner's folder are ignored with one line
// saying why, and the run goes on, debuggable, as it would without the link: an absolute name,
// one with a control byte, and the names of the placed copy and of the firmware library beside it.
TEST(RunEvidence, EveryOtherUnusableDebugLinkIsIgnoredWithOneLine) {
    std::string dir = temp_dir();
    std::ofstream(dir + "/corvash.debug", std::ios::binary) << read_file(DIST + "/corvash.debug");
    std::ofstream(dir + "/firmware", std::ios::binary) << "not a debug file";
    struct Case {
        std::string name;
        std::string said;
    };
    const Case cases[] = {
        {"/etc/passwd", "'/etc/passwd' is not a plain file name"},
        {"a\x01\x1b.debug", "'a\\x01\\x1b.debug' is not a plain file name"},
        {"corvash.fap", "'corvash.fap' names one of the runner's own files"},
        {"firmware", "'firmware' names one of the runner's own files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        write_package_linking(dir + "/corvash.fap", c.name);
        Bounded result = run_bounded(dir, "corvash.fap --headless --gdb 0 -e 'wait 100'");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(contains(result.output, "flipsim: gdb: the package's debug link " + c.said))
            << result.output;
    }
    EXPECT_EQ(read_file(dir + "/firmware"), "not a debug file");
    std::filesystem::remove_all(dir);
}

// A FIFO where the runner reads (a package's .debug for --coverage, a golden screenshot) or
// where it makes its own side files (R.part, NAME.min) is refused or replaced at once, never
// waited on.
TEST(RunEvidence, NoFifoItReadsOrWritesHoldsTheRun) {
    struct Case {
        const char* name;
        const char* fifo;
        std::string arguments;
        int status;
        std::string message;
    };
    const std::string scenario = "f.scenario";
    const Case cases[] = {
        {"debug file for coverage", "corvash.debug",
         "corvash.fap --headless --coverage c.info -e 'wait 10'", 6,
         "flipsim: cannot read 'corvash.debug': is not a regular file"},
        {"golden screenshot", "g.png", "demo --headless -e 'expect screenshot g.png'", 2,
         "flipsim: -e:1: cannot read screenshot 'g.png': is not a regular file"},
        {"report's part", "r.xml.part", "test f.scenario --junit r.xml", 6,
         "flipsim: cannot write the report 'r.xml': 'r.xml.part' is in the way"},
        {"shrunk scenario", "f.min", "test f.scenario --shrink", 7, "shrunk to f.min"},
        {"report's page", "rep/index.html.part", "demo --headless --report rep -e 'key back'", 0,
         "audit: clean"},
        {"report's trace", "rep/demo-run-host.vcd.part",
         "demo --headless --report rep -e 'key back'", 0, "audit: clean"},
        {"suite report's page", "rep/index.html.part", "test f.scenario --report rep", 7,
         "0 passed, 1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = temp_dir();
        std::ofstream(dir + "/corvash.fap", std::ios::binary) << read_file(DIST + "/corvash.fap");
        std::ofstream(dir + "/" + scenario) << "app demo\nkey ok\nexpect screen \"nothere\"\n";
        std::filesystem::create_directories(
            std::filesystem::path(dir + "/" + c.fifo).parent_path());
        ASSERT_EQ(::mkfifo((dir + "/" + c.fifo).c_str(), 0644), 0);
        Bounded result = run_bounded(dir, c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
        std::filesystem::remove_all(dir);
    }
}

// A flipsim run started in the background (standard output and error to dir's out and err), with
// the ending signals at their default actions and unblocked, as a shell's foreground job has
// them. Returns the pid, or -1.
pid_t start_flipsim(const std::string& dir, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t ending;
    sigemptyset(&ending);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&ending, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ending);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> copies = arguments;
    std::string program = FLIPSIM_PATH;
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// Waits until done() holds, at most 60 s.
template <typename Done> bool wait_until(Done done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The child's wait status once it has ended; it is killed after 60 s (and then did not end by
// the signal the test sent).
int reap(pid_t pid) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

// "... ended by SIGTERM at 1.234567 s of device time": the moment, -1 without one.
double signal_moment_s(const std::string& err) {
    size_t at = err.find(" s of device time");
    size_t from = err.rfind(" at ", at);
    return at == std::string::npos || from == std::string::npos ? -1
                                                                : std::atof(err.c_str() + from + 4);
}

// A run that SIGINT or SIGTERM ends mid-run ends by that signal and keeps its trace, plain or
// gzip-compressed, and its UART log whole: the dump runs on to the moment of the signal and is
// finished there (GTKWave's converter and sigrok read it), and the log holds every burst. The
// four runs are paced to the wall clock side by side, so that they share one wait.
TEST(RunEvidence, ARunEndedByASignalKeepsItsTraceAndUartLogWhole) {
    struct Case {
        int signal;
        const char* trace;
        std::string dir = temp_dir();
        pid_t pid = -1;
        bool echoed = false;
        int status = 0;
    };
    Case cases[] = {
        {SIGINT, "t.vcd"}, {SIGTERM, "t.vcd"}, {SIGINT, "t.vcd.gz"}, {SIGTERM, "t.vcd.gz"}};
    for (Case& c : cases) {
        // Paced to the wall clock, so that the signal comes while the device runs.
        c.pid = start_flipsim(c.dir, {"corvash", "--headless", "--realtime", "--timeout", "100000",
                                      "--trace", c.dir + "/" + c.trace, "--uart-log",
                                      c.dir + "/u.log", "-e", "uart \"hello\\r\"; wait 90000"});
    }
    for (Case& c : cases) {
        // The echo logged: the app runs and its bytes are in the trace's queue.
        c.echoed = c.pid > 0 && wait_until([&] {
                       return contains(read_file(c.dir + "/u.log"), "TX 68 65 6c 6c 6f 0d");
                   });
    }
    // The idle device's clock moves from one timed event to the next, a second apart here:
    // 1.5 s of the wall's take each run past the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (Case& c : cases) {
        if (c.pid > 0) {
            ::kill(c.pid, c.signal);
            c.status = reap(c.pid);
        }
    }
    for (Case& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + " " + c.trace);
        const std::string& dir = c.dir;
        std::string trace = dir + "/" + c.trace;
        std::string log = dir + "/u.log";
        std::string err = read_file(dir + "/err");
        if (c.pid <= 0 || !c.echoed) {
            ADD_FAILURE() << "the run did not start and echo: " << err;
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == c.signal)
            << c.status << " " << err;
        double moment = signal_moment_s(err);
        EXPECT_GT(moment, 0.01) << err;
        std::string vcd = read_file(trace);
        if (contains(c.trace, ".gz")) {
            // gzip reads the whole stream, trailer included, or fails.
            vcd = shell_output("zcat '" + trace + "'");
            std::ofstream(dir + "/t.vcd") << vcd;
        }
        // On to the moment the run names, long after the last change.
        EXPECT_GE(last_time_s(vcd), std::max(moment, 0.5))
            << vcd.substr(vcd.size() > 200 ? vcd.size() - 200 : 0);
        std::string read_back = through_gtkwave(dir + "/t.vcd");
        EXPECT_TRUE(contains(read_back, "UART0_TX")) << read_back;
        EXPECT_DOUBLE_EQ(last_time_s(read_back), last_time_s(vcd));
        std::string bytes = sigrok_rx_bytes(dir + "/t.vcd");
        EXPECT_TRUE(contains(bytes, "68\nuart-1: 65\nuart-1: 6C\nuart-1: 6C\nuart-1: 6F")) << bytes;
        std::string lines = read_file(log);
        EXPECT_TRUE(contains(lines, "RX 68 65 6c 6c 6f 0d")) << lines;
        EXPECT_TRUE(!lines.empty() && lines.back() == '\n') << lines;
    }
    for (Case& c : cases) {
        std::filesystem::remove_all(c.dir);
    }
}

// A second signal while the run finishes its outputs (here a trace whose reader stopped reading)
// ends the process at once, by that signal, saying the outputs were left unfinished.
TEST(RunEvidence, ASecondSignalEndsARunThatIsEndingAtOnce) {
    std::string dir = temp_dir();
    ASSERT_EQ(::mkfifo((dir + "/trace").c_str(), 0644), 0);
    int reader = ::open((dir + "/trace").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    pid_t pid = start_flipsim(dir, {"vellano", "--headless", "--timeout", "700000", "--pwm",
                                    "C1=30,C0=70", "--trace", dir + "/trace", "-e", "wait 600000"});
    ASSERT_GT(pid, 0);
    // Full: what the pipe holds has not grown for 300 ms, fifteen times the 20 ms the trace is
    // written at. (A pipe fills by pages, so it can be full short of its size.)
    int queued = 0;
    auto since = std::chrono::steady_clock::now();
    bool full = wait_until([&] {
        int now = 0;
        if (::ioctl(reader, FIONREAD, &now) != 0 || now != queued) {
            queued = now;
            since = std::chrono::steady_clock::now();
        }
        return queued > 0 &&
               std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
    });
    ::kill(pid, SIGTERM);
    // A different signal, so that the two cannot merge into one while the first waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGINT);
    int status = reap(pid);
    ::close(reader);
    std::string err = read_file(dir + "/err");
    ASSERT_TRUE(full) << err;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << " " << err;
    EXPECT_TRUE(contains(err, "flipsim: SIGINT: ending now, without finishing the outputs")) << err;
    EXPECT_FALSE(contains(err, "were not finished within")) << err;
    std::filesystem::remove_all(dir);
}

// A symbolic link planted at a name the runner makes for itself is never written through: the
// report's part is refused, NAME.min and NAME.actual.png are replaced, and what the links lead
// to stays as it was.
TEST(RunEvidence, PlantedLinksAreNeverWrittenThrough) {
    std::string dir = temp_dir();
    std::ofstream(dir + "/f.scenario") << "app demo\nkey ok\nexpect screen \"nothere\"\n";
    ASSERT_EQ(run_bounded(dir, "demo --headless -e 'screenshot g.png'").status, 0);
    std::ofstream(dir + "/target") << "secret";
    for (const char* name : {"r.xml.part", "f.min", "g.actual.png"}) {
        ASSERT_EQ(::symlink("target", (dir + "/" + name).c_str()), 0);
    }
    Bounded test = run_bounded(dir, "test f.scenario --junit r.xml --shrink");
    EXPECT_EQ(test.status, 6) << test.output;
    EXPECT_TRUE(contains(test.output, "'r.xml.part' is in the way")) << test.output;
    Bounded expect = run_bounded(dir, "demo --headless -e 'key ok; expect screenshot g.png'");
    EXPECT_EQ(expect.status, 7) << expect.output;
    // The pages of a report and its trace are made new beside their names, as the report is
    // the run's own folder: links there are left as they were.
    std::filesystem::create_directory(dir + "/rep");
    for (const char* name : {"rep/index.html.part", "rep/demo-run-host.vcd.part"}) {
        ASSERT_EQ(::symlink("../target", (dir + "/" + name).c_str()), 0);
    }
    Bounded report = run_bounded(dir, "demo --headless --report rep -e 'key back'");
    EXPECT_EQ(report.status, 0) << report.output;
    EXPECT_EQ(test_support::kind_of(dir + "/rep/index.html"), "file");
    EXPECT_EQ(test_support::kind_of(dir + "/rep/demo-run-host.vcd"), "file");
    EXPECT_EQ(read_file(dir + "/target"), "secret");
    EXPECT_EQ(test_support::kind_of(dir + "/r.xml.part"), "link");
    EXPECT_EQ(test_support::kind_of(dir + "/r.xml"), "absent");
    EXPECT_EQ(test_support::kind_of(dir + "/f.min"), "file");
    EXPECT_TRUE(contains(read_file(dir + "/f.min"), "expect screen \"nothere\""));
    EXPECT_EQ(test_support::kind_of(dir + "/g.actual.png"), "file");
    std::filesystem::remove_all(dir);
}

} // namespace
