// The prose of the generated pages that the module tables do not carry: what each script
// command and expectation does, the longer notes on some options, the script syntax and the
// output formats. Kept beside the generator (sim/runner/reference.cpp), which refuses to write a
// page while a command or expectation in the tables has no entry here.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "sim/module.h"

namespace sim::reference {

struct Note {
    const char* name; // "key", "expect screen", "--pwm"
    const char* text; // prose; `code` in backticks, paragraphs split by a blank line
};

struct Section {
    const char* title;
    const char* text;
    const char* example; // a literal block shown after the text, nullptr for none
};

// Every script command and every expectation form ("expect screen"), by its words.
std::span<const Note> commands();
// More than an option's one-line help says, for the options that need it.
std::span<const Note> options();
// Module name to the heading its options appear under.
std::span<const Note> module_titles();
// How a script is written, before its commands.
const char* script_syntax();
// The output formats, one section each.
std::span<const Section> formats();
// What an interactive run shows, before its keys.
const char* interactive_screen();
// Scenario files: what their first lines say.
const char* scenario_files();

// The note of that name, nullptr when there is none.
const char* find(std::span<const Note> notes, const std::string& name);

// What a command's usage offers: a plain command one form, its usage ("wait <ms>"); one whose
// usage lists forms after its name ("expect screen \"TEXT\" | exit N, each [within MS]") each
// form with the name before it, and what "each" may end in ("[within MS]").
struct Forms {
    std::vector<std::string> forms;
    std::string suffix;
    bool several = false;
};
Forms forms_of(const ScriptCommand& command);
// The note a form is described by: its command and first word ("expect screen").
std::string form_key(const ScriptCommand& command, const std::string& form);

// Every command and form of these modules that commands() does not describe, in table order.
std::vector<std::string> undescribed(std::span<const Module* const> modules);

} // namespace sim::reference
