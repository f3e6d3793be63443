// The generated pages (see reference.h): the module tables, the help's own paragraphs and the
// prose of reference_notes.cpp gathered into one outline, then written as Markdown, roff or a
// bash completion function. The outline is the only place the pages' order is decided, so the
// three cannot list different things.
#include "sim/runner/reference.h"

#include <string>
#include <vector>

#include "sim/module.h"
#include "sim/runner/app_table.h"
#include "sim/runner/launch.h"
#include "sim/runner/reference_notes.h"
#include "sim/runner/scenario_runs.h"
#include "sim/runner/status_line.h"
#include "sim/runner/version.h"

namespace sim {

namespace {

const ExitStatus EXIT_STATUSES[] = {
    {0, "the app returned 0 and the audit is clean"},
    {1, "bad command line or start-up"},
    {2, "script error"},
    {3, "the device halted (the crash call, a fault in a package)"},
    {4, "timeout"},
    {5, "the audit found leaks, or the app returned non-zero"},
    {6, "an output could not be written or opened (standard output, the log, a screenshot, "
        "--uart-out, --uart-log, --trace, --record, --stats, --coverage, --transcript, "
        "--report, --junit)"},
    {7, "an expect line did not hold (FILE:LINE: expected ..., got ...)"},
};

// One described thing: a term ("--pwm C1=D,C0=D", "key <...>") and what it does.
struct Item {
    std::string term;
    std::string text;
};

struct Group {
    std::string title;
    std::vector<Item> items;
};

struct Outline {
    std::string description;          // what the first argument names
    std::vector<Group> option_groups; // one per module with options, in the table's order
    std::vector<Item> commands;
    std::vector<Item> expectations;
    std::string expectation_suffix; // "[within MS]", said once for every form
    std::string scenario_runs;      // the scenario commands' help, verbatim
    std::vector<Item> keys;
    std::vector<Item> runs_options; // flipsim test's own options, for the completion
};

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "a\nb" becomes "a b": the help's paragraphs are wrapped for a terminal.
std::string unwrap(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size()) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// The options of flipsim test, from its help: "      --junit FILE    also write ...".
void add_runs_options(Outline& outline) {
    for (const std::string& line : split(outline.scenario_runs, "\n")) {
        if (line.rfind("      -", 0) != 0) {
            continue;
        }
        std::string words = trim(line);
        size_t gap = words.find("  ");
        std::string term = words.substr(0, gap);
        outline.runs_options.push_back(
            {term, gap == std::string::npos ? "" : trim(words.substr(gap))});
    }
}

std::string make_outline(Outline& outline) {
    if (std::vector<std::string> missing = reference::undescribed(modules()); !missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            names += (names.empty() ? "'" : ", '") + name + "'";
        }
        return "no description for the script command " + names +
               ": add one to sim/runner/reference_notes.cpp";
    }
    outline.description = unwrap(first_argument_help());
    for (const Module* module : modules()) {
        if (!module->options.empty()) {
            const char* title = reference::find(reference::module_titles(), module->name);
            Group group{title != nullptr ? title : module->name, {}};
            for (const Option& option : module->options) {
                std::string term = option.name;
                if (option.value != nullptr) {
                    term += std::string(" ") + option.value;
                }
                std::string text = option.help;
                if (const char* note = reference::find(reference::options(), option.name)) {
                    text += ". " + std::string(note);
                }
                group.items.push_back({term, text});
            }
            outline.option_groups.push_back(group);
        }
        for (const ScriptCommand& command : module->commands) {
            reference::Forms forms = reference::forms_of(command);
            if (!forms.several) {
                outline.commands.push_back(
                    {command.usage, reference::find(reference::commands(), command.name)});
                continue;
            }
            outline.expectation_suffix = forms.suffix;
            for (const std::string& form : forms.forms) {
                outline.expectations.push_back(
                    {form,
                     reference::find(reference::commands(), reference::form_key(command, form))});
            }
        }
    }
    outline.scenario_runs = scenario_runs_help();
    add_runs_options(outline);
    for (const std::string& line : key_map()) {
        std::string keys = trim(line.substr(0, 16));
        std::string what = trim(line.size() > 16 ? line.substr(16) : "");
        if (keys.empty() && !outline.keys.empty()) {
            outline.keys.back().text += " " + what;
        } else {
            outline.keys.push_back({keys, what});
        }
    }
    return "";
}

const char* const GENERATED =
    "Generated by `flipsim --help-reference` from the runner's tables; do not edit. "
    "Regenerate with `make docs`.";

const char* const SYNOPSIS[] = {
    "flipsim APP|PACKAGE.fap [OPTIONS]",
    "flipsim run FILE.scenario [OPTIONS]",
    "flipsim test [OPTIONS] [FILES or FOLDERS]",
    "flipsim compare FILES",
    "flipsim --help | --version",
};

const char* const FILES[][2] = {
    {"flipsim.log", "the interactive log: each run appends, after a line of its date, time and "
                    "command line; screenshots taken with P go beside it"},
    {"sdcard/", "the simulated SD card of an app's run (`--storage DIR` for another); "
                "`flipsim run` and `flipsim test` use a new empty card in a temporary folder "
                "unless given `--storage` or `--keep-card`"},
    {"dist/NAME.fap, dist/NAME.debug", "the device packages and their debug info"},
};

// ---- Markdown

std::string markdown(const Outline& outline) {
    std::string out = "<!-- " + std::string(GENERATED) + " -->\n\n# flipsim reference\n\n";
    out += "`flipsim` runs one Flipper Zero app on the simulated device, interactively in a "
           "terminal or headless from a script, and ends with the app's result and the audit "
           "of what it left behind.\n\n## Synopsis\n\n```\n";
    for (const char* line : SYNOPSIS) {
        out += std::string(line) + "\n";
    }
    out += "```\n\n" + outline.description +
           " `flipsim --help` lists the apps this build has.\n\n## Options\n";
    for (const Group& group : outline.option_groups) {
        out += "\n### " + group.title + "\n\n";
        for (const Item& item : group.items) {
            out += "- `" + item.term + "`: " + item.text + "\n";
        }
    }
    out += "\n## Script language\n\n" + std::string(reference::script_syntax()) +
           "\n\n### Commands\n\n";
    for (const Item& item : outline.commands) {
        out += "- `" + item.term + "`: " + item.text + "\n";
    }
    out += "\n### Expectations\n\nEach may end in `" + outline.expectation_suffix + "`.\n\n";
    for (const Item& item : outline.expectations) {
        out += "- `" + item.term + "`: " + item.text + "\n";
    }
    out += "\n## Scenarios\n\n" + std::string(reference::scenario_files()) + "\n\n```\n" +
           outline.scenario_runs + "```\n\n## Interactive runs\n\n" +
           reference::interactive_screen() + "\n\n### Keys\n\n";
    for (const Item& item : outline.keys) {
        out += "- " + item.term + ": " + item.text + "\n";
    }
    out += "\n## Exit status\n\n";
    for (const ExitStatus& status : exit_statuses()) {
        out += "- `" + std::to_string(status.code) + "`: " + status.meaning + "\n";
    }
    out += "\n## Output formats\n";
    for (const reference::Section& section : reference::formats()) {
        out += "\n### " + std::string(section.title) + "\n\n" + section.text + "\n";
        if (section.example != nullptr) {
            out += "\n```\n" + std::string(section.example) + "\n```\n";
        }
    }
    out += "\n## Files\n\n";
    for (const auto& file : FILES) {
        out += "- `" + std::string(file[0]) + "`: " + file[1] + "\n";
    }
    return out;
}

// ---- roff

// Escapes for roff text: backslashes and hyphens, and a line may not start with a control
// character. `code` becomes bold.
std::string roff(const std::string& text) {
    std::string out;
    bool bold = false;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '`') {
            out += bold ? "\\fR" : "\\fB";
            bold = !bold;
        } else if (c == '\n') {
            out += "\n";
        } else {
            if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
                out += "\\&";
            }
            out += c;
        }
    }
    return out;
}

// A term in bold as text, not as the .B macro, whose arguments lose their double quotes.
std::string bold(const std::string& text) {
    return "\\fB" + roff(text) + "\\fR";
}

// A paragraph per blank-line-separated block.
std::string roff_paragraphs(const std::string& text) {
    std::string out;
    for (const std::string& paragraph : split(text, "\n\n")) {
        out += ".PP\n" + roff(paragraph) + "\n";
    }
    return out;
}

std::string roff_literal(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return ".PP\n.RS 4\n.nf\n" + roff(text) + "\n.fi\n.RE\n";
}

std::string roff_items(const std::vector<Item>& items) {
    std::string out;
    for (const Item& item : items) {
        out += ".TP\n" + bold(item.term) + "\n" + roff(item.text) + "\n";
    }
    return out;
}

std::string man(const Outline& outline) {
    std::string out = ".\\\" " + roff(GENERATED) + "\n";
    out += ".TH FLIPSIM 1 \"\" \"flipsim " + std::string(project_version()) +
           "\" \"User Commands\"\n.SH NAME\nflipsim \\- run Flipper Zero apps on a simulated "
           "device\n.SH SYNOPSIS\n";
    for (const char* line : SYNOPSIS) {
        out += bold(line) + "\n.br\n";
    }
    out +=
        ".SH DESCRIPTION\n" +
        roff_paragraphs("`flipsim` runs one Flipper Zero app on the simulated device, "
                        "interactively in a terminal or headless from a script, and ends "
                        "with the app's result and the audit of what it left behind.\n\n" +
                        outline.description + " `flipsim --help` lists the apps this build has.");
    out += ".SH OPTIONS\n";
    for (const Group& group : outline.option_groups) {
        out += ".SS " + roff(group.title) + "\n" + roff_items(group.items);
    }
    out += ".SH SCRIPT LANGUAGE\n" + roff_paragraphs(reference::script_syntax());
    out += ".SS Commands\n" + roff_items(outline.commands);
    out += ".SS Expectations\n" +
           roff_paragraphs("Each may end in `" + outline.expectation_suffix + "`.") +
           roff_items(outline.expectations);
    out += ".SH SCENARIOS\n" + roff_paragraphs(reference::scenario_files()) +
           roff_literal(outline.scenario_runs);
    out += ".SH INTERACTIVE RUNS\n" + roff_paragraphs(reference::interactive_screen()) +
           ".SS Keys\n" + roff_items(outline.keys);
    out += ".SH EXIT STATUS\n";
    for (const ExitStatus& status : exit_statuses()) {
        out += ".TP\n" + bold(std::to_string(status.code)) + "\n" + roff(status.meaning) + "\n";
    }
    out += ".SH OUTPUT FORMATS\n";
    for (const reference::Section& section : reference::formats()) {
        out += ".SS " + roff(section.title) + "\n" + roff_paragraphs(section.text);
        if (section.example != nullptr) {
            out += roff_literal(section.example);
        }
    }
    out += ".SH FILES\n";
    for (const auto& file : FILES) {
        out += ".TP\n\\fI" + roff(file[0]) + "\\fR\n" + roff(file[1]) + "\n";
    }
    out += ".SH SEE ALSO\n.BR picocom (1),\n.BR gdb (1),\n.BR pulseview (1)\n";
    return out;
}

// ---- bash completion

// How an option's value completes, from its placeholder: FILE or PATH a file, DIR a folder,
// "a|b" one of the words (what follows '=' is typed by hand), anything else nothing.
std::string value_completion(const std::string& placeholder) {
    if (placeholder.find("DIR") != std::string::npos) {
        return "dir";
    }
    if (placeholder.find("FILE") != std::string::npos ||
        placeholder.find("PATH") != std::string::npos) {
        return "file";
    }
    if (placeholder.find('|') != std::string::npos) {
        std::string words;
        for (std::string word : split(placeholder, "|")) {
            if (size_t equals = word.find('='); equals != std::string::npos) {
                word = word.substr(0, equals + 1);
            }
            words += (words.empty() ? "" : " ") + word;
        }
        return "words:" + words;
    }
    return "none";
}

struct Completion {
    std::string options;
    // Options by what their value completes to; "words:..." kinds each on their own.
    std::vector<std::pair<std::string, std::string>> by_kind;

    void add(const std::string& term) {
        size_t space = term.find(' ');
        std::string name = term.substr(0, space);
        options += (options.empty() ? "" : " ") + name;
        if (space == std::string::npos) {
            return;
        }
        std::string kind = value_completion(term.substr(space + 1));
        for (auto& [names, k] : by_kind) {
            if (k == kind) {
                names += "|" + name;
                return;
            }
        }
        by_kind.push_back({name, kind});
    }

    std::string cases() const {
        std::string out;
        for (const auto& [names, kind] : by_kind) {
            out += "        " + names + ")\n            ";
            if (kind == "file") {
                out += "_flipsim_files \"$cur\"";
            } else if (kind == "dir") {
                out += "compopt -o filenames 2>/dev/null\n            mapfile -t COMPREPLY < "
                       "<(compgen "
                       "-d -- \"$cur\")";
            } else if (kind.rfind("words:", 0) == 0) {
                out +=
                    "mapfile -t COMPREPLY < <(compgen -W \"" + kind.substr(6) + "\" -- \"$cur\")";
            } else {
                out += "COMPREPLY=()";
            }
            out += "\n            return ;;\n";
        }
        return out;
    }
};

std::string bash(const Outline& outline) {
    Completion run;
    for (const Group& group : outline.option_groups) {
        for (const Item& item : group.items) {
            run.add(item.term);
        }
    }
    Completion runs;
    for (const Item& item : outline.runs_options) {
        runs.add(item.term);
    }
    std::string out = "# bash completion for flipsim. " + std::string(GENERATED) +
                      "\n# The apps are asked of the flipsim being completed, so a new app needs "
                      "no new script.\n\n";
    out += "_flipsim_files() {\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
           "}\n\n"
           "_flipsim_matching() {\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    mapfile -t COMPREPLY < <(compgen -d -- \"$2\"; compgen -f -X \"!*$1\" -- \"$2\")\n"
           "}\n\n";
    out += "_flipsim() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local first=${COMP_WORDS[1]}\n"
           "    COMPREPLY=()\n"
           "    if [[ $first == test || $first == compare ]]; then\n"
           "        case $prev in\n" +
           runs.cases() +
           "        esac\n"
           "        if [[ $cur == -* ]]; then\n"
           "            mapfile -t COMPREPLY < <(compgen -W \"" +
           runs.options +
           "\" -- \"$cur\")\n"
           "        else\n"
           "            _flipsim_matching .scenario \"$cur\"\n"
           "        fi\n"
           "        return\n"
           "    fi\n"
           "    case $prev in\n" +
           run.cases() +
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        mapfile -t COMPREPLY < <(compgen -W \"" +
           run.options +
           " --help --version\" -- \"$cur\")\n"
           "    elif ((COMP_CWORD == 1)); then\n"
           "        local apps\n"
           "        apps=$(\"${COMP_WORDS[0]}\" --help-reference apps 2>/dev/null)\n"
           "        _flipsim_matching .fap \"$cur\"\n"
           "        mapfile -t -O \"${#COMPREPLY[@]}\" COMPREPLY < <(compgen -W \"$apps run test "
           "compare\" -- \"$cur\")\n"
           "    elif ((COMP_CWORD == 2)) && [[ $first == run ]]; then\n"
           "        _flipsim_matching .scenario \"$cur\"\n"
           "    fi\n"
           "}\n\n"
           "complete -F _flipsim flipsim\n";
    return out;
}

std::string apps() {
    std::string out;
    for (const AppEntry* app = app_table(); app->name != nullptr; ++app) {
        if (app->listed) {
            out += std::string(app->name) + "\n";
        }
    }
    return out;
}

} // namespace

std::span<const ExitStatus> exit_statuses() {
    return EXIT_STATUSES;
}

std::string reference_page(const std::string& format, std::string& error) {
    error.clear();
    if (format == "apps") {
        return apps();
    }
    if (format != "markdown" && format != "man" && format != "bash") {
        error = "--help-reference: unknown format '" + format + "' (markdown, man, bash, apps)";
        return "";
    }
    Outline outline;
    if (error = make_outline(outline); !error.empty()) {
        return "";
    }
    if (format == "markdown") {
        return markdown(outline);
    }
    return format == "man" ? man(outline) : bash(outline);
}

std::string version_line() {
    std::string line = "flipsim " + std::string(project_version());
    if (std::string describe = git_describe(); !describe.empty()) {
        line += " (" + describe + ")";
    }
    return line;
}

} // namespace sim
