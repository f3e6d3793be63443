// The package under a real debugger: flipsim --gdb with gdb-multiarch in batch mode attached to
// it, each case a script for the device, the debugger's commands and what the debugger must
// print. The package is the real one (or a copy with a planted fault), as a user debugs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/fap/tests/fixtures.h"
#include "tests/support/files.h"

namespace {

const std::string& folder() {
    static const std::string dir = test_support::make_temp_dir("fap-gdb-test");
    return dir;
}

std::string dist(const std::string& file) {
    return std::string(FAP_DIR) + "/" + file;
}

struct Debugged {
    int status = -1;     // flipsim's exit status
    std::string gdb;     // what the debugger printed
    std::string flipsim; // flipsim's standard error
};

// Runs the package (path) with script under --gdb-wait on a Unix socket and the debugger's
// commands against it, one -ex each, so that one failing command does not hide the rest.
// With interrupt, the debugger gets SIGINT shortly after its attach, as Ctrl-C at its prompt,
// and the device runs in real time. With file, the debugger is given the package itself as its
// file, as a developer types it, instead of taking the server's copy. With local, the debugger
// reads its files from the disk (an empty sysroot), as the attach line the runner prints has it.
Debugged debug(const std::string& name, const std::string& path, const std::string& script,
               const std::vector<std::string>& commands, bool interrupt, int timeout_ms = 60000,
               bool file = false, bool local = false) {
    std::string base = folder() + "/" + name;
    std::string socket = base + ".sock";
    // --foreground: timeout hands a Ctrl-C to the debugger once (else once more to its group,
    // and a second Ctrl-C before the stop makes the debugger give the target up).
    // The debugger starts first, and the device once the debugger is up (its .ready file); it
    // then connects as soon as the device prints its attach line (the socket is there before it
    // listens and before the files it serves are written): the debugger's own start (a tenth of
    // a second, more on a loaded machine) is not part of the device's wait for it, which is the
    // run's timeout.
    std::string gdb =
        "timeout --foreground 120 gdb-multiarch -q -batch -nx " +
        (file ? "'" + path + "' " : std::string()) + (local ? "-ex 'set sysroot' " : "") +
        "-ex 'shell touch " + base + ".ready; for i in $(seq 12000); do grep -qs \"attach with\" " +
        base + ".err && break; sleep 0.01; done' -ex 'target extended-remote " + socket + "'";
    // The mark the Ctrl-C waits for: the attach is over, the next command is the first given.
    const std::string attached = "attached, the commands follow";
    if (interrupt) {
        gdb += " -ex 'echo " + attached + "\\n'";
    }
    for (const std::string& command : commands) {
        gdb += " -ex '" + command + "'";
    }
    std::string line =
        "cd '" + folder() + "' || exit 1; " + gdb + " >" + base +
        ".gdb 2>&1 & debugger=$!; for i in $(seq 12000); do [ -e " + base +
        ".ready ] && break; sleep 0.01; done; (" FLIPSIM_PATH " '" + path +
        "' --headless --timeout " + std::to_string(timeout_ms) + " --gdb unix:" + socket +
        " --gdb-wait" +
        // Ctrl-C comes from a person at the prompt: the device runs at their pace.
        (interrupt ? " --realtime" : "") + " -e '" + script + "' >" + base + ".out 2>" + base +
        ".err; echo $? >" + base + ".status) & " +
        // Ctrl-C once the debugger has attached (its files read, its first stop printed) and
        // continued, the command after the mark: one that comes while it still attaches only
        // breaks the attach.
        (interrupt ? "for i in $(seq 600); do grep -q \"^" + attached + "\" " + base +
                         ".gdb && break; sleep 0.05; done; sleep 0.3; kill -INT $debugger; "
                   : "") +
        "wait";
    Debugged out;
    if (std::system(line.c_str()) != 0) {
        return out;
    }
    out.status = std::atoi(test_support::read_file(base + ".status").c_str());
    out.gdb = test_support::read_file(base + ".gdb");
    out.flipsim = test_support::read_file(base + ".err");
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

// Calls run(i) for each i below count on a few threads at once: each case is a device and a
// debugger of its own (its own socket and files), and most of a case's time is waiting (the
// programs' start, the device's real-time waits), not work.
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
// that are also --gdb-wait's wait for the debugger) covers gdb-multiarch's start and a person's
// pace: the debugger is the same program in every build, and the device's share of it, the
// run's own start, is a fraction of a second in the sanitizer builds too. None is scaled.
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
         "pwm C1 47; pwm C0 47; wait 1500; pwm C1 60; pwm C0 60; wait 1500; key back",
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
        // The app runs on well past the Ctrl-C, which comes 0.3 s after the attach is over
        // (later on a loaded machine: the wait is idle, real time, paced from the run's start).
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
         {"received signal SIGTRAP", "input_callback (", "vellano_app.cpp:", "exited with code 03"},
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
         // device starts, so the attach wait (the same bound) needs no room for its start.
         500},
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
    std::vector<Debugged> runs(std::size(cases));
    side_by_side(runs.size(), [&](size_t i) {
        const Case& c = cases[i];
        runs[i] = debug(c.name, packages[i], c.script, c.commands, c.interrupt, c.timeout_ms,
                        c.file, c.local);
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const Debugged& run = runs[i];
        SCOPED_TRACE(c.name);
        expect_in_order(run.gdb, c.expected);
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
    Debugged run = debug(
        "HaltOutlastsTheTimeout", dist("vellano.fap"), "pwm C1 47; pwm C0 47; wait 100; key back",
        {"break pulse_callback", "continue",
         "shell sleep " + std::to_string((timeout_ms + 1000) / 1000.0), "delete", "continue"},
        false, timeout_ms);
    expect_in_order(run.gdb, {"hit Breakpoint 1, pulse_callback (", "exited normally"});
    EXPECT_EQ(run.status, 0) << run.flipsim;
}

// lldb's gdb-remote, over TCP: the core it is told of is a Thumb-only M-profile one, so the
// package's code disassembles as Thumb-2 (as ARM it is nonsense).
TEST(PackageDebugger, LldbSeesAThumbOnlyCore) {
    std::string base = folder() + "/lldb";
    std::string line =
        "cd '" + folder() + "' && (" FLIPSIM_PATH " '" + dist("vellano.fap") +
        "' --headless --timeout 60000 --gdb 0 --gdb-wait -e 'wait 300; key back' >" + base +
        ".out 2>" + base + ".err; echo $? >" + base +
        ".status) & for i in $(seq 400); do grep -q extended-remote " + base +
        ".err && break; sleep 0.05; done; port=$(sed -n 's/.*extended-remote "
        "127.0.0.1:\\([0-9]*\\).*/\\1/p' " +
        base +
        ".err | head -1); timeout 120 lldb -b -o \"gdb-remote $port\" -o 'disassemble -c 2' " +
        "-o 'target list' -o 'process detach' >" + base + ".lldb 2>&1; wait";
    ASSERT_EQ(std::system(line.c_str()), 0);
    std::string lldb = test_support::read_file(base + ".lldb");
    expect_in_order(lldb, {"stop reason = signal SIGTRAP", "(lldb) disassemble -c 2", "->  0x2000",
                           ": push", "arch=armv7em-", "Process 1 detached"});
    EXPECT_EQ(lldb.find("unknown opcode"), std::string::npos) << lldb;
    EXPECT_EQ(std::atoi(test_support::read_file(base + ".status").c_str()), 0)
        << test_support::read_file(base + ".err");
}

} // namespace
