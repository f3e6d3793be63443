// Splitting a plain command line into words (see shell_words.h).
#include "tests/support/shell_words.h"

#include <cstring>

namespace test_support {

// Scans the line once, with i resting on an unquoted character at the top of each pass. Quoted and
// bare pieces append to the same word until a blank ends it, so a'b c'd gives the one word ab cd.
// Any nullopt return discards the words gathered so far.
std::optional<std::vector<std::string>> plain_shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        // Set before the quotes are read, so that "" still counts as a word, though an empty one.
        in_word = true;
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                return std::nullopt;
            }
            word.append(line, i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            // Inside double quotes a backslash quotes only these; $ and ` would expand.
            for (++i;; ++i) {
                if (i >= line.size() || line[i] == '$' || line[i] == '`') {
                    return std::nullopt;
                }
                if (line[i] == '"') {
                    ++i;
                    break;
                }
                // Stepping over the backslash appends the next character unexamined, so \" does
                // not close the quotes; before other characters the backslash stays, and \n
                // remains two characters.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::strchr("$`\"\\\n", line[i + 1]) != nullptr) {
                    ++i;
                }
                word += line[i];
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] == '\n') {
                return std::nullopt;
            }
            word += line[i + 1];
            // Refused even where the shell would read them literally, as # in a#b.
            i += 2;
        } else if (std::strchr("$`*?[~|&;<>(){}#", c) != nullptr) {
            return std::nullopt;
        } else {
            word += c;
            ++i;
        }
    }
    // A last word with no blank after it is still pending here.
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

} // namespace test_support
