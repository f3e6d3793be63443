// The device session shared by flipsim and the tests: option parsing and script dispatch over
// the modules' tables, the generated help, and boot.
#include "sim/runner/session.h"

#include <atomic>
#include <mutex>

#include "sim/core/log.h"
#include "sim/core/scheduler.h"
#include "sim/core/threads.h"
#include "sim/device.h"
#include "sim/gui/gui_service.h"
#include "sim/module.h"

namespace sim {
namespace {

struct Booted {
    std::mutex mutex;
    RunSettings settings;
    RunContext run;
};

Booted& booted() {
    static Booted instance;
    return instance;
}

std::atomic<bool> all_started{false};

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
    static RunSettings settings;
    return settings;
}

RunSettings run_settings() {
    std::lock_guard lock(booted().mutex);
    return booted().settings;
}

RunContext run_context() {
    std::lock_guard lock(booted().mutex);
    return booted().run;
}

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
            value = args[++i].c_str();
        }
        if (std::string error = option->apply(value); !error.empty()) {
            return name + ": " + error;
        }
    }
    settings = parsing_settings();
    return "";
}

std::string options_help() {
    std::string help;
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
    std::string help;
    for (const Module* module : modules()) {
        for (const ScriptCommand& command : module->commands) {
            help += std::string("  ") + command.usage + "\n";
        }
    }
    return help;
}

std::string check_command(const std::vector<std::string>& words) {
    const ScriptCommand* command = find_command(words[0]);
    if (command == nullptr) {
        return "unknown command '" + words[0] + "'";
    }
    return command->check(std::vector<std::string>(words.begin() + 1, words.end()));
}

std::string run_command(const std::vector<std::string>& words, std::string& out) {
    const ScriptCommand* command = find_command(words[0]);
    if (command == nullptr) {
        return "unknown command '" + words[0] + "'";
    }
    return command->run(std::vector<std::string>(words.begin() + 1, words.end()), out);
}

bool device_booted() {
    return all_started;
}

std::string boot_device(const RunSettings& settings) {
    all_started = false;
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
    sched::set_realtime(settings.pace == Pace::Realtime ||
                        (settings.pace == Pace::Default && !settings.headless));
    if (settings.bounded) {
        run.deadline_ns = uptime_ns() + static_cast<uint64_t>(settings.timeout_ms) * 1000000u;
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
                if (all[i]->stop != nullptr) {
                    all[i]->stop();
                }
            }
            gui::stop();
            log_close();
            return error;
        }
    }
    all_started = true;
    return "";
}

} // namespace sim
