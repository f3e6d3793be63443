// Interactive front end, the host-facing half: raw terminal input, the screen in the densest
// cells that fit the terminal (sim/render/painter.h), and a status area of the app's state,
// the peripherals, the last log lines and the key map on `?`.
//
// Keys: see key_map() (sim/runner/status_line.cpp); peripherals may take other keys (W/A/S/D
// tilt the board). A script given on the command line plays on its own thread meanwhile.
#include "sim/runner/interactive.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "platform/gui.h"
#include "sim/control.h"
#include "sim/gpio/gpio_service.h"
#include "sim/gpio/stimulus.h"
#include "sim/core/log.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/host/exit_cleanup.h"
#include "sim/render/painter.h"
#include "sim/render/png.h"
#include "sim/render/settings.h"
#include "sim/render/term_size.h"
#include "sim/render/terminal_screen.h"
#include "sim/core/scheduler.h"
#include "sim/runner/recorder.h"
#include "sim/runner/script_player.h"
#include "sim/runner/status_line.h"
#include "sim/uart/control.h"

namespace sim {
namespace {

constexpr int CTRL_C = 0x03;
constexpr int CTRL_T = 0x14;
constexpr int ESCAPE = 0x1b;
constexpr size_t LOG_ROWS = 3;

// The process's terminal, a host port like the pty: its mode before the front end made it raw.
// It stays outside the device, since the exit cleanup that gives it back runs after the run's
// device is gone.
termios saved_termios;
std::atomic<bool> terminal_raw = false;

// The keyboard is read on a thread of its own, which hands the bytes to the front end's loop.
// The loop may be held up by the device (a status line waiting on a peripheral whose interrupt
// callback never returns); Ctrl-C, and q once the loop has been held up for a while, still end
// the run from here, stopping guest code that is still running.
constexpr auto HELD_UP = std::chrono::seconds(1);

struct Keyboard : DeviceThread {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<int> bytes;
    std::atomic<bool> uart_typing = false; // Ctrl-C is then a byte for the app
    std::atomic<int64_t> loop_alive_ns{0}; // the loop's last round
    std::vector<std::string> (*stop_running)() = nullptr;
    void (*interrupt)() = nullptr;
    // The reader polls this pipe with the terminal: a byte in it at the device's end wakes
    // the reader at once, so that the run's end does not wait out a poll.
    int wake[2] = {-1, -1};
    Keyboard() {
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            wake[0] = wake[1] = -1; // the reader then sees the stop at its next poll's end
        }
    }
    // The device's stop (which finds this one, not DeviceThread's) wakes the reader first.
    void stop() {
        stopping = true;
        if (wake[1] >= 0) {
            char byte = 0;
            (void)!::write(wake[1], &byte, 1);
        }
        DeviceThread::stop();
    }
    // The reader uses the members above, so it is joined before they go.
    ~Keyboard() {
        stop();
        for (int fd : wake) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// The front end's part of the device: the recording and whether a frame waits to be painted.
struct Interactive {
    Recorder recorder;
    // The screen's frames reach the picture here (the GUI's screen sink).
    TerminalScreen screen;
    std::once_flag recording_begun;
};

Interactive& interactive() {
    return device_part<Interactive>();
}

// The keyboard is a part of its own, made when the front end starts, after the boot: so it is
// stopped before the parts of the device made earlier go.
Keyboard& keyboard() {
    return device_part<Keyboard>();
}

// The recording's start, once, at the app's first frame: the clock, and the level board an
// interactive run starts with (a headless run starts with both pins idle, so the replay must set
// it up itself if the app reads the pins). The script player may get there first; either way
// this comes before any other line.
void begin_recording() {
    std::call_once(interactive().recording_begun, [] {
        interactive().recorder.start_clock();
        double x = 0;
        double y = 0;
        if (gpio::stimulus_tilt_now(x, y) && !gpio::pin_history().empty()) {
            char line[48];
            std::snprintf(line, sizeof line, "tilt %g %g", x, y);
            interactive().recorder.line(line);
        }
    });
}

// What a serial peer sends on the pty belongs to the session as much as what is typed here;
// bytes the console ignores (no app holds the line) would replay to nothing.
void record_peer_byte(uint8_t byte) {
    if (uart::callback_installed()) {
        interactive().recorder.uart(std::string(1, static_cast<char>(byte)));
    }
}

void restore_terminal() {
    if (!terminal_raw.exchange(false)) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
    static const char leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    ssize_t ignored = write(STDOUT_FILENO, leave, sizeof leave - 1);
    (void)ignored;
}

void enter_raw() {
    tcgetattr(STDIN_FILENO, &saved_termios);
    termios raw = saved_termios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    terminal_raw = true;
    // Whatever ends the run (a signal included), the terminal gets its mode back.
    add_exit_cleanup(restore_terminal);
    std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J", stdout);
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void quit_held_up() {
    std::vector<std::string> running =
        keyboard().stop_running != nullptr ? keyboard().stop_running() : std::vector<std::string>{};
    restore_terminal();
    std::string text = "quit while the device held the front end up";
    for (const std::string& line : running) {
        text += "; " + line;
    }
    end_run(4, text);
}

void keyboard_loop() {
    while (!keyboard().stopping) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {keyboard().wake[0], POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0 || fds[1].revents != 0 || fds[0].revents == 0) {
            continue;
        }
        unsigned char c;
        if (read(STDIN_FILENO, &c, 1) != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (c == CTRL_C && !keyboard().uart_typing) {
            restore_terminal();
            // The screen is gone; the cursor may stand anywhere on the shell's last line.
            std::fputs("\n", stderr);
            // The run's outputs are finished as on any early end; with the terminal given back,
            // a second Ctrl-C is a SIGINT that ends the process at once.
            if (keyboard().interrupt != nullptr) {
                keyboard().interrupt();
            }
            std::fprintf(stderr, "flipsim: interrupted\n");
            std::quick_exit(130);
        }
        bool held_up = steady_ns() - keyboard().loop_alive_ns.load() >
                       std::chrono::duration_cast<std::chrono::nanoseconds>(HELD_UP).count();
        if ((c == 'q' || c == 'Q') && held_up) {
            quit_held_up();
        }
        std::lock_guard lock(keyboard().mutex);
        keyboard().bytes.push_back(c);
        keyboard().arrived.notify_all();
    }
}

// Reads one byte if one arrives within timeout_ms; -1 otherwise.
int read_byte(int timeout_ms) {
    std::unique_lock lock(keyboard().mutex);
    if (!keyboard().arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [] { return !keyboard().bytes.empty(); })) {
        return -1;
    }
    int c = keyboard().bytes.front();
    keyboard().bytes.pop_front();
    return c;
}

// What one keystroke is: a Flipper key, a lone Escape, or any other byte.
struct Keystroke {
    int flipper = -1; // INPUT_KEY_*, -1 for none
    bool escape = false;
    int byte = -1;
    std::string bytes; // everything read, for UART typing
};

// Arrows arrive as ESC [ A..D or ESC O A..D; an Escape followed by nothing is the Escape key.
Keystroke read_keystroke(int c) {
    Keystroke k;
    k.byte = c;
    k.bytes = std::string(1, static_cast<char>(c));
    if (c == '\r' || c == '\n') {
        k.flipper = INPUT_KEY_OK;
    } else if (c == 0x7f || c == 0x08) {
        k.flipper = INPUT_KEY_BACK;
    }
    if (c != ESCAPE) {
        return k;
    }
    int second = read_byte(20);
    if (second < 0) {
        k.escape = true;
        return k;
    }
    k.bytes += static_cast<char>(second);
    if (second != '[' && second != 'O') {
        return k;
    }
    int third = read_byte(20);
    if (third < 0) {
        return k;
    }
    k.bytes += static_cast<char>(third);
    switch (third) {
    case 'A':
        k.flipper = INPUT_KEY_UP;
        break;
    case 'B':
        k.flipper = INPUT_KEY_DOWN;
        break;
    case 'C':
        k.flipper = INPUT_KEY_RIGHT;
        break;
    case 'D':
        k.flipper = INPUT_KEY_LEFT;
        break;
    default:
        break;
    }
    return k;
}

const char* key_name(int key) {
    switch (key) {
    case INPUT_KEY_UP:
        return "up";
    case INPUT_KEY_DOWN:
        return "down";
    case INPUT_KEY_LEFT:
        return "left";
    case INPUT_KEY_RIGHT:
        return "right";
    case INPUT_KEY_OK:
        return "ok";
    default:
        return "back";
    }
}

// A file name beside the log that no earlier screenshot has taken.
std::string screenshot_path(const std::string& log_file) {
    std::filesystem::path folder = std::filesystem::path(log_file).parent_path();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "flipsim-%Y%m%d-%H%M%S", &local);
    for (int n = 1;; ++n) {
        std::string name = std::string(stamp) + (n == 1 ? "" : "-" + std::to_string(n)) + ".png";
        std::filesystem::path path = folder / name;
        if (!std::filesystem::exists(path)) {
            return path.string();
        }
    }
}

class FrontEnd {
  public:
    FrontEnd(const RunSettings& settings, const InteractiveRun& run)
        : settings_(settings), run_(run) {}

    InteractiveEnd loop();

  private:
    void check_app();
    void handle(const Keystroke& k);
    void type_into_uart(const Keystroke& k);
    void take_screenshot();
    void paint();
    std::string app_field() const;
    std::string build_field() const;
    std::vector<std::string> hints() const;

    const RunSettings& settings_;
    const InteractiveRun& run_;
    ScriptPlayer player_;
    ScreenPainter painter_{render_mode()};
    bool app_running_ = true;
    int32_t result_ = 0;
    std::vector<std::string> leaks_;
    bool long_armed_ = false;
    bool uart_typing_ = false;
    bool help_shown_ = false;
    bool quit_ = false;
    std::string message_;
    std::vector<uint32_t> run_starts_ms_; // when Enter started the app again
};

void FrontEnd::check_app() {
    if (interactive().recorder.recording() && !interactive().recorder.clock_started() &&
        control::wait_first_frame(0)) {
        begin_recording();
    }
    if (!app_running_ || !control::wait_app(0, &result_)) {
        return;
    }
    app_running_ = false;
    leaks_ = control::audit_now();
    long_armed_ = false;
    interactive().screen.touch();
    if (interactive().recorder.recording()) {
        // A headless run ends when the app returns, so a recording can go no further.
        recording_end("the app returned " + std::to_string(result_));
    }
}

void FrontEnd::type_into_uart(const Keystroke& k) {
    std::string bytes = k.bytes;
    if (k.byte == '\r') {
        bytes = settings_.uart_crlf ? "\r\n" : "\r";
    }
    // Only an app's receive callback takes bytes; a replayed `uart` line waits for one.
    if (uart::callback_installed()) {
        interactive().recorder.uart(bytes);
    } else {
        interactive().recorder.note("typed while the console held UART 0 (ignored): " +
                                    script_quote(bytes));
    }
    uart::post_bytes(bytes);
}

void FrontEnd::take_screenshot() {
    std::string path = screenshot_path(settings_.log_file);
    std::string error = write_png(path, interactive().screen.pixels(), settings_.scale);
    message_ = error.empty() ? "screenshot: " + path : error;
    if (error.empty()) {
        interactive().recorder.note("screenshot " + path);
    }
}

void FrontEnd::handle(const Keystroke& k) {
    int c = k.byte;
    if (help_shown_) {
        help_shown_ = false;
        return;
    }
    if (uart_typing_) {
        if (c == CTRL_T) {
            uart_typing_ = false;
            return;
        }
        type_into_uart(k);
        return;
    }
    message_.clear();
    if (k.escape) {
        long_armed_ = false;
        return;
    }
    if (!app_running_ && (c == '\r' || c == '\n')) {
        run_starts_ms_.push_back(uptime_ms());
        control::start_app(run_.app_name, run_.entry);
        app_running_ = true;
        return;
    }
    if (!app_running_ && (c == 'q' || c == 'Q')) {
        quit_ = true;
        return;
    }
    if (k.flipper >= 0) {
        control::press(static_cast<uint8_t>(k.flipper), long_armed_);
        if (app_running_) {
            interactive().recorder.line(std::string("key ") + key_name(k.flipper) +
                                        (long_armed_ ? " long" : ""));
        }
        long_armed_ = false;
        return;
    }
    switch (c) {
    case 'l':
    case 'L':
        long_armed_ = true;
        return;
    case CTRL_T:
        uart_typing_ = true;
        return;
    case '?':
        help_shown_ = true;
        return;
    case 'p':
    case 'P':
        take_screenshot();
        return;
    default:
        break;
    }
    for (const Module* module : modules()) {
        if (module->key == nullptr) {
            continue;
        }
        if (std::string line = module->key(c); !line.empty()) {
            if (app_running_) {
                interactive().recorder.line(line);
            }
            return;
        }
    }
}

// What runs the app: the host build of its sources, or the device package (by file name).
std::string FrontEnd::build_field() const {
    return run_.runs_from;
}

std::string FrontEnd::app_field() const {
    if (app_running_) {
        return run_.display_name + ": running";
    }
    std::string audit = leaks_.empty() ? "audit: clean"
                                       : "audit: " + std::to_string(leaks_.size()) +
                                             (leaks_.size() == 1 ? " leak" : " leaks");
    return run_.display_name + " returned " + std::to_string(result_) + ", " + audit;
}

// The key hints, most needed first, so that a narrow terminal keeps those.
std::vector<std::string> FrontEnd::hints() const {
    if (uart_typing_) {
        return {"typing into UART 0: keys (Ctrl-C too) go to the app as received bytes",
                "Ctrl-T leaves"};
    }
    if (!app_running_) {
        std::vector<std::string> fields = {"Enter: start the app again", "q: quit", "?: keys"};
        for (const std::string& leak : leaks_) {
            fields.push_back("leak: " + leak);
        }
        return fields;
    }
    return {"?=keys",         "Ctrl-C=quit", "arrows",       "Enter=OK",
            "Backspace=Back", "L+key=long",  "P=screenshot", "Ctrl-T=UART"};
}

void FrontEnd::paint() {
    if (!terminal_raw) {
        // The screen was given back (the run ends from another thread, a signal's or Ctrl-C's):
        // the shell's lines below stay as they are.
        return;
    }
    TermSize size = terminal_size(STDOUT_FILENO).value_or(TermSize{128, 37});
    size_t width = static_cast<size_t>(std::max(size.cols, 2));
    std::vector<std::string> fields = {app_field(), player_.status()};
    if (long_armed_) {
        fields.push_back("LONG: press a key (Escape cancels)");
    }
    if (uart_typing_) {
        fields.push_back("UART typing");
    }
    if (!message_.empty()) {
        fields.push_back(message_);
    }
    if (std::string error = player_.error(); !error.empty()) {
        fields.push_back(error);
    }
    // Off the core: a status never waits for the device, which may be held by a stuck callback.
    for (const Module* module : modules()) {
        if (module->status != nullptr) {
            fields.push_back(module->status());
        }
    }
    fields.push_back(build_field());
    std::vector<std::string> lines = {fit_fields(fields, width - 1),
                                      "\x1b[2m" + fit_fields(hints(), width - 1)};
    if (help_shown_) {
        // The key map takes the log tail's place, below the picture, until a key closes it.
        lines.push_back("Keys (any key closes this); UART 0 is " + uart::pty_path());
        for (const std::string& line : key_map()) {
            lines.push_back(line);
        }
    } else {
        std::vector<std::string> tail = collapse_repeats(log_tail(64), run_starts_ms_);
        size_t first = tail.size() > LOG_ROWS ? tail.size() - LOG_ROWS : 0;
        lines.insert(lines.end(), tail.begin() + static_cast<std::ptrdiff_t>(first), tail.end());
    }
    std::string out = painter_.paint(interactive().screen.pixels(), lines, size);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

InteractiveEnd FrontEnd::loop() {
    // The script's own keys and signals are part of the session a recording replays.
    player_.start(run_.script, run_.script_origin, settings_.timeout_ms,
                  [](const std::string& line) {
                      begin_recording();
                      interactive().recorder.line(line);
                  });
    int idle_rounds = 0;
    while (!quit_) {
        keyboard().loop_alive_ns = steady_ns();
        keyboard().uart_typing = uart_typing_;
        sched::call([&] { check_app(); });
        // Ctrl-C never gets here unless typed into UART 0: the keyboard's thread ends the run.
        int c = read_byte(30);
        if (c >= 0) {
            Keystroke k = read_keystroke(c);
            if (uart_typing_ && !help_shown_ && c != CTRL_T) {
                handle(k); // typed bytes take their line time: off the core, byte by byte
            } else {
                sched::call([&] { handle(k); });
            }
            interactive().screen.touch();
        }
        if (interactive().screen.take_dirty() || ++idle_rounds >= 3) {
            idle_rounds = 0;
            paint();
        }
    }
    player_.stop();
    interactive().recorder.close();
    // Tear-down would wait for guest code that never returns (a callback left behind): the
    // quit stops it and says what it was instead.
    std::vector<std::string> running =
        run_.stop_running != nullptr ? run_.stop_running() : std::vector<std::string>{};
    if (!running.empty()) {
        restore_terminal();
        std::string text = "quit";
        for (const std::string& line : running) {
            text += "; " + line;
        }
        end_run(4, text);
    }
    return {result_, player_.error(), player_.expectation_failed()};
}

} // namespace

void interactive_leave_screen() {
    restore_terminal();
}

void interactive_boot_failed() {
    interactive().recorder.discard();
}

namespace {

// A session that ends early (the timeout, a halt) keeps its recording up to its last action,
// typed bytes not yet written among them.
void recording_at_run_end() {
    interactive().recorder.close();
}

} // namespace

std::string recording_open(const RunSettings& settings, const std::string& header) {
    if (settings.headless) {
        // No terminal: the waits are the simulated clock's.
        interactive().recorder.use_clock(uptime_ns);
    }
    std::string error = interactive().recorder.open(
        settings.record_file,
        "flipsim recording; replay: flipsim run " + settings.record_file +
            ", or flipsim <app> --headless --script " + settings.record_file +
            " with the same options",
        settings.timeout_ms);
    if (error.empty()) {
        interactive().recorder.header(header);
    }
    return error;
}

void headless_recording_begin() {
    if (!interactive().recorder.recording()) {
        return;
    }
    begin_recording();
    observers().uart_peer_byte.subscribe(record_peer_byte);
}

void recording_line(const std::string& line) {
    interactive().recorder.line(line);
}

void recording_end(const std::string& why) {
    if (!interactive().recorder.recording()) {
        return;
    }
    observers().uart_peer_byte.unsubscribe(record_peer_byte);
    interactive().recorder.note(why + "; the recording ends here (a replay needs --timeout " +
                                std::to_string(interactive().recorder.replay_timeout_ms()) +
                                " or more)");
    interactive().recorder.close();
}

std::string interactive_prepare(const RunSettings& settings, const std::string& header) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        return "interactive mode needs a terminal; use --headless with --script or -e";
    }
    if (settings.record_file.empty()) {
        return "";
    }
    return recording_open(settings, header);
}

InteractiveEnd run_interactive(const RunSettings& settings, const InteractiveRun& run) {
    enter_raw();
    keyboard().stop_running = run.stop_running;
    keyboard().interrupt = run.interrupt;
    keyboard().loop_alive_ns = steady_ns();
    // Runs until the device ends.
    keyboard().thread = std::thread(with_device(keyboard_loop));
    gui::set_screen_sink(&interactive().screen);
    if (interactive().recorder.recording()) {
        observers().uart_peer_byte.subscribe(record_peer_byte);
        add_run_end_step(recording_at_run_end);
    }
    // The front end waits on the terminal: it gives the core up and hands the device its
    // keys as commands, which enter at the simulated time they are served.
    sched::leave_core();
    InteractiveEnd end;
    {
        FrontEnd front(settings, run);
        end = front.loop();
    }
    sched::enter();
    gui::set_screen_sink(nullptr);
    observers().uart_peer_byte.unsubscribe(record_peer_byte);
    restore_terminal();
    return end;
}

} // namespace sim
