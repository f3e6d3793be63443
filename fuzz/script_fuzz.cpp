// Fuzz target for the runner's script tokenizer: arbitrary bytes as a script file or as -e
// text (the first byte chooses), split into lines and words.
//
// It checks that parsing never traps, and on success that line numbers rise strictly from 1
// and never pass the count of separators plus one, that no kept line is empty, and that a word
// outside quotes (as the parse marks it) never holds a blank, a quote or a '#'. On failure the
// message names a line within the text. Parsing the same text twice gives the same lines.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fake_firmware.h"
#include "sim/runner/script.h"

namespace {

size_t separators(const std::string& text, bool semicolons) {
    size_t count = 0;
    for (char c : text) {
        count += c == '\n' || (semicolons && c == ';');
    }
    return count;
}

bool same(const std::vector<sim::ScriptLine>& a, const std::vector<sim::ScriptLine>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].number != b[i].number || a[i].words != b[i].words || a[i].quoted != b[i].quoted) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    bool semicolons = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<sim::ScriptLine> lines;
    std::string error = sim::parse_script(text, semicolons, lines);
    size_t most = separators(text, semicolons) + 1;
    if (!error.empty()) {
        if (error.rfind("line ", 0) != 0) {
            fuzz::fail("an error does not name its line");
        }
        if (std::stoul(error.substr(5)) > most) {
            fuzz::fail("an error names a line past the end");
        }
        if (!lines.empty()) {
            fuzz::fail("a failed parse kept lines");
        }
        return 0;
    }
    int previous = 0;
    for (const sim::ScriptLine& line : lines) {
        if (line.number <= previous || static_cast<size_t>(line.number) > most) {
            fuzz::fail("line numbers do not rise within the text");
        }
        previous = line.number;
        if (line.words.empty()) {
            fuzz::fail("an empty line was kept");
        }
    }
    // A word not written in quotes is a run of characters with no blank, quote or '#'; a text
    // without quotes has no quoted word.
    bool has_quote = text.find('"') != std::string::npos;
    for (const sim::ScriptLine& line : lines) {
        if (line.quoted.size() != line.words.size()) {
            fuzz::fail("a word's quoting is not known");
        }
        for (size_t i = 0; i < line.words.size(); ++i) {
            if (line.quoted[i]) {
                if (!has_quote) {
                    fuzz::fail("a word counts as quoted in a text without quotes");
                }
                continue;
            }
            const std::string& word = line.words[i];
            if (word.empty() || word.find_first_of(" \t\r\"#") != std::string::npos) {
                fuzz::fail("an unquoted word holds a separator");
            }
        }
    }
    std::vector<sim::ScriptLine> again;
    if (!sim::parse_script(text, semicolons, again).empty() || !same(lines, again)) {
        fuzz::fail("parsing the same text twice differs");
    }
    return 0;
}
