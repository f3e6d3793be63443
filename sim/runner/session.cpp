// The device session shared by flipsim and the tests: options, boot, the app's thread, the
// core script commands (key, wait, frame, screen, screenshot) and the audit at the end.
#include "sim/runner/session.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/gui.h"
#include "sim/control.h"
#include "sim/core/log.h"
#include "sim/core/threads.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/render/png.h"
#include "sim/render/terminal.h"
#include "sim/runner/script.h"

namespace sim {
namespace {

struct Session {
    std::mutex mutex;
    RunSettings settings;
    FuriThread* app = nullptr;
    control::Entry entry = nullptr;
    uint32_t first_frame_base = 0;
    uint32_t sequence = 0;
};

Session& session() {
    static Session instance;
    return instance;
}

bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

bool parse_level(const std::string& text, uint8_t& level) {
    static const char* const names[] = {"none", "", "error", "warn", "info", "debug", "trace"};
    for (uint8_t i = 0; i < 7; ++i) {
        if (text == names[i] && i != 1) {
            level = i;
            return true;
        }
    }
    uint64_t value;
    if (!parse_number(text, 6, value)) {
        return false;
    }
    level = static_cast<uint8_t>(value);
    return true;
}

const Option* find_module_option(const std::string& name) {
    for (const Module* module : modules()) {
        for (const Option& option : module->options) {
            if (name == option.name) {
                return &option;
            }
        }
    }
    return nullptr;
}

const ScriptCommand* find_module_command(const std::string& name) {
    for (const Module* module : modules()) {
        for (const ScriptCommand& command : module->commands) {
            if (name == command.name) {
                return &command;
            }
        }
    }
    return nullptr;
}

int32_t run_entry(void* context) {
    (void)context;
    return session().entry(nullptr);
}

const char* const core_commands[] = {"key", "wait", "frame", "screen", "screenshot"};

std::string key_command(const std::vector<std::string>& words) {
    static const char* const keys[] = {"up", "down", "right", "left", "ok", "back"};
    if (words.size() < 2 || words.size() > 3) {
        return "usage: key <up|down|left|right|ok|back> [short|long]";
    }
    int key = -1;
    for (int i = 0; i < 6; ++i) {
        if (words[1] == keys[i]) {
            key = i;
        }
    }
    if (key < 0) {
        return "unknown key '" + words[1] + "'";
    }
    bool long_press = false;
    if (words.size() == 3) {
        if (words[2] != "short" && words[2] != "long") {
            return "press must be short or long, not '" + words[2] + "'";
        }
        long_press = words[2] == "long";
    }
    control::press(static_cast<uint8_t>(key), long_press);
    return "";
}

} // namespace

uint32_t run_timeout_ms() {
    std::lock_guard lock(session().mutex);
    return session().settings.timeout_ms;
}

bool headless_run() {
    std::lock_guard lock(session().mutex);
    return session().settings.headless;
}

std::string parse_options(const std::vector<std::string>& args, RunSettings& settings) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        auto value = [&](std::string& into) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string text;
        uint64_t number;
        if (name == "--headless") {
            settings.headless = true;
        } else if (name == "--script") {
            if (!value(settings.script_file)) {
                return "--script needs a file";
            }
        } else if (name == "-e") {
            if (!value(text)) {
                return "-e needs script text";
            }
            settings.script_text += (settings.script_text.empty() ? "" : ";") + text;
        } else if (name == "--log") {
            if (!value(settings.log_file)) {
                return "--log needs a file";
            }
        } else if (name == "--log-level") {
            if (!value(text) || !parse_level(text, settings.log_level)) {
                return "--log-level needs 0-6 or none, error, warn, info, debug, trace";
            }
        } else if (name == "--scale") {
            if (!value(text) || !parse_number(text, 32, number) || number == 0) {
                return "--scale needs a number from 1 to 32";
            }
            settings.scale = static_cast<int>(number);
        } else if (name == "--screenshot") {
            if (!value(settings.screenshot)) {
                return "--screenshot needs a file";
            }
        } else if (name == "--timeout") {
            if (!value(text) || !parse_number(text, 0xFFFFFFFEu, number) || number == 0) {
                return "--timeout needs milliseconds (a positive number)";
            }
            settings.timeout_ms = static_cast<uint32_t>(number);
        } else if (name == "--fap") {
            if (!value(settings.fap_file)) {
                return "--fap needs a package file";
            }
        } else if (name == "--stats") {
            if (!value(settings.stats_file)) {
                return "--stats needs a file";
            }
        } else if (const Option* option = find_module_option(name)) {
            const char* option_value = nullptr;
            if (option->value != nullptr) {
                if (!value(text)) {
                    return name + " needs " + option->value;
                }
                option_value = text.c_str();
            }
            std::string error = option->apply(option_value);
            if (!error.empty()) {
                return name + ": " + error;
            }
        } else {
            return "unknown option '" + name + "'";
        }
    }
    return "";
}

std::string options_help() {
    std::string help =
        "  --headless            run without a terminal screen; needs --script or -e\n"
        "  --script FILE         script to run once the app has drawn its first frame\n"
        "  -e TEXT               script lines separated by ';'\n"
        "  --log FILE            append log lines to FILE (interactive default: flipsim.log)\n"
        "  --log-level L         0-6 or none, error, warn, info, debug, trace (default trace)\n"
        "  --scale N             screenshot pixels per screen pixel (default 4)\n"
        "  --screenshot FILE     write the last frame as PNG at exit\n"
        "  --timeout MS          headless: give up when the app has not returned (default 10000)\n"
        "  --fap FILE            run the device package FILE (e.g. dist/vellano.fap) on an\n"
        "                        emulated Cortex-M4 instead of the host build\n"
        "  --stats FILE          with --fap: write guest instruction counts and stack peaks as JSON\n";
    for (const Module* module : modules()) {
        for (const Option& option : module->options) {
            std::string left = std::string("  ") + option.name;
            if (option.value != nullptr) {
                left += std::string(" ") + option.value;
            }
            if (left.size() < 24) {
                left.resize(24, ' ');
            } else {
                left += "  ";
            }
            help += left + option.help + "\n";
        }
    }
    return help;
}

std::string commands_help() {
    std::string help = "  key <up|down|left|right|ok|back> [short|long]\n"
                       "  wait <ms>\n"
                       "  frame\n"
                       "  screen\n"
                       "  screenshot <file.png>\n";
    for (const Module* module : modules()) {
        for (const ScriptCommand& command : module->commands) {
            help += std::string("  ") + command.usage + "\n";
        }
    }
    return help;
}

std::string check_command(const std::vector<std::string>& words) {
    for (const char* name : core_commands) {
        if (words[0] == name) {
            return "";
        }
    }
    if (find_module_command(words[0]) != nullptr) {
        return "";
    }
    return "unknown command '" + words[0] + "'";
}

std::string run_command(const std::vector<std::string>& words, const RunSettings& settings,
                        std::string& out) {
    const std::string& name = words[0];
    if (name == "key") {
        return key_command(words);
    }
    if (name == "wait") {
        uint64_t ms;
        if (words.size() != 2 || !parse_number(words[1], 3600000, ms)) {
            return "usage: wait <milliseconds>";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return "";
    }
    if (name == "frame" || name == "screen" || name == "screenshot") {
        if ((name == "screenshot") != (words.size() == 2) || words.size() > 2) {
            return name == "screenshot" ? "usage: screenshot <file.png>" : "usage: " + name;
        }
        gui::settle(20, 1000);
        gui::Frame frame = gui::last_frame();
        if (name == "frame") {
            out += "frame " + std::to_string(frame.number) + "\n";
            for (const std::string& call : frame.calls) {
                out += call + "\n";
            }
            out += "end\n";
            return "";
        }
        if (name == "screen") {
            out += render_ascii(frame.pixels);
            return "";
        }
        return write_png(words[1], frame.pixels, settings.scale);
    }
    const ScriptCommand* command = find_module_command(name);
    if (command == nullptr) {
        return "unknown command '" + name + "'";
    }
    return command->run(std::vector<std::string>(words.begin() + 1, words.end()));
}

std::string boot_device(const RunSettings& settings) {
    Session& s = session();
    {
        std::lock_guard lock(s.mutex);
        s.settings = settings;
    }
    LogSettings log;
    log.max_level = settings.log_level;
    log.to_stderr = settings.headless;
    log.file = settings.log_file;
    if (std::string error = log_configure(log); !error.empty()) {
        return error;
    }
    gui::start();
    std::span<const Module* const> all = modules();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]->start == nullptr) {
            continue;
        }
        if (std::string error = all[i]->start(); !error.empty()) {
            // Nothing stays running after a failed boot: stop what started, newest first.
            while (i-- > 0) {
                if (all[i]->stop != nullptr) {
                    all[i]->stop();
                }
            }
            gui::stop();
            log_close();
            return error;
        }
    }
    return "";
}

namespace control {

std::string boot(const std::vector<std::string>& options) {
    RunSettings settings;
    settings.headless = true;
    if (std::string error = parse_options(options, settings); !error.empty()) {
        return error;
    }
    settings.headless = true;
    return boot_device(settings);
}

void start_app(const std::string& name, Entry entry) {
    Session& s = session();
    set_app_name(name);
    audit_clear();
    s.entry = entry;
    s.first_frame_base = gui::last_frame().number;
    s.app = thread_spawn(name, 2048, run_entry, nullptr);
}

bool wait_app(uint32_t timeout_ms, int32_t* result) {
    Session& s = session();
    if (s.app == nullptr) {
        return false;
    }
    return thread_wait(s.app, timeout_ms, result);
}

bool wait_first_frame(uint32_t timeout_ms) {
    return gui::wait_frame_after(session().first_frame_base, timeout_ms);
}

std::vector<std::string> finish() {
    Session& s = session();
    if (s.app != nullptr) {
        // An app that never returns would make the join wait for ever: fail loudly instead.
        if (!thread_wait(s.app, run_timeout_ms(), nullptr)) {
            halt("the app \"" + app_name() + "\" did not return within " +
                 std::to_string(run_timeout_ms()) + " ms");
        }
        thread_release(s.app);
        s.app = nullptr;
    }
    for (const Module* module : modules()) {
        if (module->stop != nullptr) {
            module->stop();
        }
    }
    std::vector<std::string> leaks = audit_leaks();
    gui::stop();
    log_close();
    return leaks;
}

std::string run_line(const std::string& line, std::string* out) {
    std::vector<std::string> words;
    if (std::string error = tokenize(line, words); !error.empty()) {
        return error;
    }
    if (words.empty()) {
        return "";
    }
    std::string sink;
    RunSettings settings;
    {
        std::lock_guard lock(session().mutex);
        settings = session().settings;
    }
    return run_command(words, settings, out != nullptr ? *out : sink);
}

void send_input(uint8_t key, uint8_t type) {
    Session& s = session();
    InputEvent event{};
    {
        std::lock_guard lock(s.mutex);
        event.sequence = ++s.sequence;
    }
    event.key = key;
    event.type = type;
    gui::post_input(event);
}

void press(uint8_t key, bool long_press) {
    Session& s = session();
    InputEvent event{};
    {
        std::lock_guard lock(s.mutex);
        event.sequence = ++s.sequence;
    }
    event.key = key;
    auto post = [&](uint8_t type) {
        event.type = type;
        gui::post_input(event);
    };
    post(INPUT_TYPE_PRESS);
    if (long_press) {
        post(INPUT_TYPE_LONG);
        post(INPUT_TYPE_REPEAT);
        post(INPUT_TYPE_REPEAT);
    } else {
        post(INPUT_TYPE_SHORT);
    }
    post(INPUT_TYPE_RELEASE);
}

bool settle(uint32_t quiet_ms, uint32_t limit_ms) {
    return gui::settle(quiet_ms, limit_ms);
}

uint32_t frame_number() {
    return gui::last_frame().number;
}

std::vector<std::string> frame_calls() {
    return gui::last_frame().calls;
}

Bitmap frame_pixels() {
    return gui::last_frame().pixels;
}

std::vector<std::string> log_lines() {
    return log_history();
}

std::vector<std::string> audit_now() {
    return audit_leaks();
}

} // namespace control
} // namespace sim
