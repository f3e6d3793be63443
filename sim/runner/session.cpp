// The device session shared by flipsim and the tests: option parsing and script dispatch over
// the modules' tables, the generated help, and boot.
#include "sim/runner/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sim/core/device_object.h"
#include "sim/core/log.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"
#include "sim/runner/transcript.h"

namespace sim {
namespace {

// The session's part of the device: what it was booted with, and the settings the core
// options write while they are parsed.
struct Booted {
    // Guards settings and run, which boot_device replaces and other contexts copy out. all_started
    // is atomic and is read without this lock, while parsing is not covered by either.
    std::mutex mutex;
    RunSettings settings;
    RunContext run;
    std::atomic<bool> all_started{false};
    // Handed out by reference without a lock, so only one parse_options may run at a time on a
    // device.
    RunSettings parsing;
};

Booted& booted() {
    return device_part<Booted>();
}

// The first match in module order wins, so a name repeated in a later module's table is never
// reached. The result points into that table, not at a copy.
const Option* find_option(const std::string& name) {
    for (const Module* module : modules()) {
        for (const Option& option : module->options) {
            if (name == option.name) {
                return &option;
            }
        }
    }
    return nullptr;
}

const ScriptCommand* find_command(const std::string& name) {
    for (const Module* module : modules()) {
        for (const ScriptCommand& command : module->commands) {
            if (name == command.name) {
                return &command;
            }
        }
    }
    return nullptr;
}

} // namespace

RunSettings& parsing_settings() {
    return booted().parsing;
}

// Returns a copy made under the lock, so a caller keeps one consistent set even when another boot
// replaces it meanwhile.
RunSettings run_settings() {
    std::lock_guard lock(booted().mutex);
    return booted().settings;
}

RunContext run_context() {
    std::lock_guard lock(booted().mutex);
    return booted().run;
}

// Works on the scratch settings and copies them back only once the last option has passed, so an
// error leaves the caller's settings as they were. What earlier options applied outside those
// settings is not rolled back.
std::string parse_options(const std::vector<std::string>& args, RunSettings& settings) {
    parsing_settings() = settings;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        const Option* option = find_option(name);
        if (option == nullptr) {
            return "unknown option '" + name + "'";
        }
        const char* value = nullptr;
        if (option->value != nullptr) {
            if (i + 1 >= args.size()) {
                return name + " needs " + option->value;
            }
            // The extra step makes the value part of this option, so it is never looked up as a
            // name itself. For {"--log-level", "none"}, i goes from 0 to 1 here and the loop's own
            // step ends at 2.
            value = args[++i].c_str();
        }
        if (std::string error = option->apply(value); !error.empty()) {
            return name + ": " + error;
        }
    }
    settings = parsing_settings();
    return "";
}

std::vector<std::pair<std::string, std::string>>
option_pairs(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < args.size(); ++i) {
        // Has to step over values exactly as parse_options does, or a value would be taken for the
        // next option.
        const Option* option = find_option(args[i]);
        if (option == nullptr || (option->value != nullptr && i + 1 >= args.size())) {
            break;
        }
        std::string name = args[i];
        std::string value = option->value != nullptr ? args[++i] : "";
        pairs.emplace_back(name, value);
    }
    return pairs;
}

std::string options_help() {
    std::string help;
    for (const Module* module : modules()) {
        for (const Option& option : module->options) {
            std::string left = std::string("  ") + option.name;
            if (option.value != nullptr) {
                left += std::string(" ") + option.value;
            }
            // Pads the left part to a column of 24. A left part of 10 characters gets 14 blanks,
            // while one of 24 or more gets two blanks, so that the help never touches it.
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
    std::string help;
    for (const Module* module : modules()) {
        for (const ScriptCommand& command : module->commands) {
            help += std::string("  ") + command.usage + "\n";
        }
    }
    return help;
}

namespace {

// The quoting of the line whose command is being checked or run on this thread.
struct CurrentQuoted {
    const std::vector<bool>* quoted = nullptr;
};
// Each context's own: the script player runs commands in a context of its own.
const std::vector<bool>*& current_quoted() {
    return sched::context_local<CurrentQuoted>().quoted;
}

// Makes a line's quoting visible to argument_quoted for the length of one call, then puts the
// previous pointer back, so a command that runs another command finds its own quoting again
// afterwards. It keeps a pointer and no copy, so the vector must outlive the scope.
class QuotedScope {
  public:
    explicit QuotedScope(const std::vector<bool>& quoted) : saved_(current_quoted()) {
        current_quoted() = &quoted;
    }
    ~QuotedScope() { current_quoted() = saved_; }
    QuotedScope(const QuotedScope&) = delete;
    QuotedScope& operator=(const QuotedScope&) = delete;

  private:
    const std::vector<bool>* saved_;
};

} // namespace

bool argument_quoted(size_t index) {
    // Word 0 is the command's name.
    return current_quoted() != nullptr && index + 1 < current_quoted()->size() &&
           (*current_quoted())[index + 1];
}

std::string check_command(const std::vector<std::string>& words, const std::vector<bool>& quoted) {
    // words must hold at least the command's name, since word 0 is read unconditionally.
    const ScriptCommand* command = find_command(words[0]);
    if (command == nullptr) {
        return "unknown command '" + words[0] + "'";
    }
    QuotedScope scope(quoted);
    return command->check(std::vector<std::string>(words.begin() + 1, words.end()));
}

std::string run_command(const std::vector<std::string>& words, std::string& out,
                        const std::vector<bool>& quoted) {
    const ScriptCommand* command = find_command(words[0]);
    if (command == nullptr) {
        return "unknown command '" + words[0] + "'";
    }
    QuotedScope scope(quoted);
    // The name is dropped, so a command counts its arguments from 0, which is the index
    // argument_quoted expects.
    return command->run(std::vector<std::string>(words.begin() + 1, words.end()), out);
}

bool wait_until(const std::function<bool()>& holds, uint32_t ms) {
    // Widened before the multiplication: in 32 bits, anything above 4294 ms would wrap around.
    uint64_t until = uptime_ns() + static_cast<uint64_t>(ms) * 1000000u;
    uint64_t deadline = run_context().deadline_ns;
    // A deadline of 0 means the run has none.
    if (deadline != 0 && deadline < until) {
        until = deadline;
    }
    // On the simulated clock: a look every 2 ms is well inside any frame or byte a script
    // waits for, and the device runs between looks.
    constexpr uint64_t POLL_NS = 2000000;
    for (;;) {
        // Asked before the clock is checked, so a wait of 0 ms still gets one look, and a
        // condition that comes true during the last sleep still counts.
        if (holds()) {
            return true;
        }
        uint64_t now = uptime_ns();
        if (now >= until) {
            return false;
        }
        // The last sleep is cut to what is left: a 5 ms wait is due to look at 0, 2, 4 and 5 ms.
        sched::sleep_until(now + std::min(until - now, POLL_NS));
    }
}

bool device_booted() {
    return booted().all_started;
}

std::string boot_device(const RunSettings& settings) {
    // Cleared before anything else and set again only after the last module has started, so
    // device_booted() is false during a boot and after a failed one.
    booted().all_started = false;
    {
        std::lock_guard lock(booted().mutex);
        booted().settings = settings;
    }
    // The deadline counts from here: opening the outputs is part of the run.
    RunContext run;
    run.headless = settings.headless;
    run.timeout_ms = settings.timeout_ms;
    run.log_level = settings.log_level;
    run.log_level_given = settings.log_level_given;
    run.pace = settings.pace;
    // An explicit pace decides by itself; the default is real time for an interactive run and not
    // for a headless one.
    sched::set_realtime(settings.pace == Pace::Realtime ||
                        (settings.pace == Pace::Default && !settings.headless));
    if (settings.bounded) {
        run.deadline_ns = uptime_ns() + static_cast<uint64_t>(settings.timeout_ms) * 1000000u;
    }
    if (!settings.transcript.empty()) {
        // Before the log starts, so that it hears every line the history keeps.
        transcript_begin();
    }
    LogSettings log;
    log.max_level = settings.log_level;
    log.to_stderr = settings.headless;
    log.file = settings.log_file;
    log.header = settings.log_header;
    log.open_wait_ms = run.ms_left(settings.timeout_ms);
    if (std::string error = log_configure(log); !error.empty()) {
        return error;
    }
    thread_history_clear();
    gui::start();
    {
        // Published before the modules start, so a start function that calls run_context() or
        // wait_until() gets this run's deadline and not the previous one's.
        std::lock_guard lock(booted().mutex);
        booted().run = run;
    }
    std::span<const Module* const> all = modules();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]->start == nullptr) {
            continue;
        }
        if (std::string error = all[i]->start(run); !error.empty()) {
            // Nothing stays running after a failed boot: stop what started, newest first.
            while (i-- > 0) {
                // The loop test has already lowered i, so the module that failed is not stopped
                // here: a failure at index 2 stops 1 and then 0. A module without a start function
                // still gets its stop called.
                if (all[i]->stop != nullptr) {
                    all[i]->stop();
                }
            }
            gui::stop();
            log_discard();
            return error;
        }
    }
    booted().all_started = true;
    log_begin();
    return "";
}

} // namespace sim
