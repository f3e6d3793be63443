// The generated pages' descriptions: how a command's usage splits into the forms the pages
// list, and that a command or form without a description is named, so the generator refuses
// to write pages that leave it out.
#include "sim/runner/reference_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::ScriptCommand;
using sim::reference::forms_of;
using sim::reference::undescribed;

std::string nothing(const std::vector<std::string>&) {
    return "";
}

std::string nothing_run(const std::vector<std::string>&, std::string&) {
    return "";
}

struct FormsCase {
    const char* name;
    const char* usage;
    std::vector<std::string> forms;
    const char* suffix;
    bool several;
};

TEST(ReferenceForms, SplitAtBarsBetweenWordsOnly) {
    const FormsCase cases[] = {
        {"wait", "wait <ms>", {"wait <ms>"}, "", false},
        // A bar inside a word ("on|off", "[short|long]") is a choice, not a new form.
        {"key", "key <up|down> [short|long]", {"key <up|down> [short|long]"}, "", false},
        {"expect",
         "expect screen \"TEXT\" | pixel X Y on|off | file PATH \"BYTES\"|FILE, each [within MS]",
         {"expect screen \"TEXT\"", "expect pixel X Y on|off", "expect file PATH \"BYTES\"|FILE"},
         "[within MS]",
         true},
        {"probe", "probe a | b", {"probe a", "probe b"}, "", true},
    };
    for (const FormsCase& c : cases) {
        SCOPED_TRACE(c.usage);
        ScriptCommand command{c.name, c.usage, nothing, nothing_run};
        sim::reference::Forms forms = forms_of(command);
        EXPECT_EQ(forms.forms, c.forms);
        EXPECT_EQ(forms.suffix, c.suffix);
        EXPECT_EQ(forms.several, c.several);
    }
}

TEST(ReferenceForms, EveryCommandAndFormWithoutADescriptionIsNamed) {
    const ScriptCommand commands[] = {
        {"wait", "wait <ms>", nothing, nothing_run},
        {"shake", "shake <times>", nothing, nothing_run},
        {"expect", "expect screen \"TEXT\" | colour C | exit N, each [within MS]", nothing,
         nothing_run},
    };
    const sim::Module module{"test", {}, commands, nullptr, nullptr, nullptr, nullptr};
    const sim::Module* const modules[] = {&module};
    EXPECT_EQ(undescribed(modules), (std::vector<std::string>{"shake", "expect colour"}));
}

TEST(ReferenceForms, TheRunnersOwnTablesAreAllDescribed) {
    EXPECT_EQ(undescribed(sim::modules()), std::vector<std::string>{});
}

} // namespace
