// Interactive front end, the host-facing half: raw terminal input, the screen as 128 x 32
// half-block cells in the device's colours, and a status line of LED, backlight, peripherals,
// the app's state and the last log lines.
//
// Keys: arrows = Up/Down/Left/Right, Enter = OK, Backspace = Back, L then a key = that key's
// long press, Ctrl-C quits. Peripherals may take other keys (W/A/S/D tilt the board).
#include "sim/runner/interactive.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/gui.h"
#include "sim/control.h"
#include "sim/core/log.h"
#include "sim/module.h"
#include "sim/gui/gui_service.h"
#include "sim/host/exit_cleanup.h"
#include "sim/render/painter.h"
#include "sim/render/settings.h"
#include "sim/render/term_size.h"

namespace sim {
namespace {

termios saved_termios;
std::atomic<bool> terminal_raw = false;
std::atomic<bool> frame_dirty = true;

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

void on_frame() {
    frame_dirty = true;
}

void paint(bool app_running, bool long_armed) {
    std::string status = app_running ? "app: running" : "app: returned";
    for (const Module* module : modules()) {
        if (module->status == nullptr) {
            continue;
        }
        std::string part = module->status();
        if (!part.empty()) {
            status += " | " + part;
        }
    }
    if (long_armed) {
        status += " | LONG: press a key";
    }
    std::vector<std::string> lines = {
        status, "\x1b[2marrows, Enter=OK, Backspace=Back, L+key=long press, Ctrl-C=quit"};
    std::vector<std::string> tail = log_tail(3);
    lines.insert(lines.end(), tail.begin(), tail.end());
    static ScreenPainter painter(render_mode());
    std::string out = painter.paint(control::frame_pixels(), lines,
                                    terminal_size(STDOUT_FILENO).value_or(TermSize{128, 37}));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Reads one byte if one arrives within timeout_ms; -1 otherwise.
int read_byte(int timeout_ms) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) {
        return -1;
    }
    unsigned char c;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

// Maps input bytes to a Flipper key, -1 for none; arrows arrive as ESC [ A..D or ESC O A..D.
int flipper_key(int c) {
    if (c == '\r' || c == '\n') {
        return INPUT_KEY_OK;
    }
    if (c == 0x7f || c == 0x08) {
        return INPUT_KEY_BACK;
    }
    if (c != 0x1b) {
        return -1;
    }
    int second = read_byte(20);
    if (second != '[' && second != 'O') {
        return -1;
    }
    switch (read_byte(20)) {
    case 'A':
        return INPUT_KEY_UP;
    case 'B':
        return INPUT_KEY_DOWN;
    case 'C':
        return INPUT_KEY_RIGHT;
    case 'D':
        return INPUT_KEY_LEFT;
    default:
        return -1;
    }
}

} // namespace

std::string interactive_check() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        return "interactive mode needs a terminal; use --headless with --script or -e";
    }
    return "";
}

int32_t run_interactive() {
    enter_raw();
    gui::set_frame_listener(on_frame);
    bool long_armed = false;
    int idle_rounds = 0;
    while (true) {
        int32_t result = 0;
        if (control::wait_app(0, &result)) {
            paint(false, false);
            restore_terminal();
            return result;
        }
        int c = read_byte(30);
        if (c == 0x03) {
            restore_terminal();
            std::fprintf(stderr, "flipsim: interrupted\n");
            std::quick_exit(130);
        }
        if (c >= 0) {
            int key = flipper_key(c);
            if (key >= 0) {
                control::press(static_cast<uint8_t>(key), long_armed);
                long_armed = false;
            } else if (c == 'l' || c == 'L') {
                long_armed = true;
            } else {
                for (const Module* module : modules()) {
                    if (module->key != nullptr && module->key(c)) {
                        break;
                    }
                }
            }
            frame_dirty = true;
        }
        if (frame_dirty.exchange(false) || ++idle_rounds >= 3) {
            idle_rounds = 0;
            paint(true, long_armed);
        }
    }
}

} // namespace sim
