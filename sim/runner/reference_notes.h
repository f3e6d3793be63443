// The prose of the generated pages that the module tables do not carry: what each script
// command and expectation does, the longer notes on some options, the script syntax and the
// output formats. Kept beside the generator (sim/runner/reference.cpp), which refuses to write a
// page while a command or expectation in the tables has no entry here.
#pragma once

#include <span>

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

} // namespace sim::reference
