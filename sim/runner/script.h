// The runner's script language: one command per line, words separated by blanks, "#" starts a
// comment outside quotes, double-quoted strings take C escapes (\r \n \t \\ \" and \xHH with
// exactly two hex digits). In -e text ";" also separates lines, except inside quotes.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ScriptLine {
    int number; // 1-based: the line in the file, or the ;-separated item of -e text
    std::vector<std::string> words; // quoted words arrive unescaped, as raw bytes
    std::vector<bool> quoted;       // for each word, whether it was written in quotes
};

// Splits and tokenizes a whole script; blank and comment-only lines are left out. Returns "" or
// "line N: <problem>".
std::string parse_script(const std::string& text, bool semicolons, std::vector<ScriptLine>& out);

// Tokenizes one line; quoted (when given) tells for each word whether it was in quotes, which
// is how `expect file PATH "BYTES"` differs from `expect file PATH FILE`. Returns "" or the
// problem.
std::string tokenize(const std::string& line, std::vector<std::string>& words,
                     std::vector<bool>* quoted = nullptr);

// The line as script text again: quoted words quoted with C escapes, the rest as they were.
std::string line_text(const ScriptLine& line);

} // namespace sim
