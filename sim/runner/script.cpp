// Tokenizer of the runner's script language.
#include "sim/runner/script.h"

#include "sim/core/hex.h"

namespace sim {
namespace {

// Calls each(number, text) for every line of text, split on newlines (and on ';' when asked)
// and honouring quotes and comments: a separator inside quotes or after '#' does not split. A
// backslash inside quotes escapes the next character, but never a newline: a string still open
// at the end of its line is unterminated there. Lines are visited one at a time, so a script
// of many blank lines costs no more memory than its longest line.
template <typename Each>
std::string each_line(const std::string& text, bool semicolons, Each each) {
    std::string line;
    int number = 1;
    bool quoted = false;
    bool comment = false;
    // Clearing both flags here confines an unclosed quote or a comment to its own line. Without
    // that, one stray quote would change how every later line is split.
    auto flush = [&]() -> std::string {
        std::string error = each(number, line);
        line.clear();
        ++number;
        quoted = false;
        comment = false;
        return error;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A newline splits in any state, whereas ';' splits only outside quotes and comments, so
        // in "a # b; c" the tail "; c" stays part of the comment.
        if (c == '\n' || (!comment && !quoted && semicolons && c == ';')) {
            if (std::string error = flush(); !error.empty()) {
                return error;
            }
            continue;
        }
        if (!comment && c == '"') {
            // Both characters of an escape are copied undecoded, because tokenize() decodes them
            // later. Taking them as a pair keeps \" from closing the string.
            quoted = !quoted;
        } else if (!comment && quoted && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            line += c;
            c = text[++i];
        } else if (!quoted && c == '#') {
            comment = true;
        }
        line += c;
    }
    // Hands over the text after the last separator. It may be empty, as it is for empty text, so
    // the callback must accept an empty line.
    return flush();
}

} // namespace

// Returns "" on success or an error message, in which case words keeps whatever was read before
// the fault. When given, quoted stays parallel to words, one flag per word.
std::string tokenize(const std::string& line, std::vector<std::string>& words,
                     std::vector<bool>* quoted) {
    words.clear();
    if (quoted != nullptr) {
        quoted->clear();
    }
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            break;
        }
        std::string word;
        if (c != '"') {
            // A quote ends a bare word even without a space, so a"b c"d gives three words: a, b c
            // and d. Backslashes are literal here.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '"' && line[i] != '#') {
                word += line[i++];
            }
            words.push_back(word);
            if (quoted != nullptr) {
                quoted->push_back(false);
            }
            continue;
        }
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char q = line[i++];
            if (q == '"') {
                closed = true;
                break;
            }
            if (q != '\\') {
                word += q;
                continue;
            }
            // A backslash as the last character leaves closed false, so it is reported as an
            // unterminated string.
            if (i >= line.size()) {
                break;
            }
            char e = line[i++];
            switch (e) {
            case 'r':
                word += '\r';
                break;
            case 'n':
                word += '\n';
                break;
            case 't':
                word += '\t';
                break;
            case '\\':
                word += '\\';
                break;
            case '"':
                word += '"';
                break;
            case 'x': {
                // The bounds checks turn a missing digit into -1, the same as a bad one. For \x41
                // the digits 4 and 1 give 4 * 16 + 1 = 65, 'A'.
                int hi = i < line.size() ? hex_digit(line[i]) : -1;
                int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    return "\\x needs exactly two hex digits";
                }
                word += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return std::string("unknown escape \\") + e;
            }
        }
        if (!closed) {
            return "unterminated string";
        }
        // Pushed even when empty, so "" counts as a word; a bare word has at least one character.
        words.push_back(word);
        if (quoted != nullptr) {
            quoted->push_back(true);
        }
    }
    return "";
}

// Rebuilds a line that tokenize() would split into the same words. Spacing becomes single spaces
// and comments are gone.
std::string line_text(const ScriptLine& line) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < line.words.size(); ++i) {
        text += i == 0 ? "" : " ";
        if (i >= line.quoted.size() || !line.quoted[i]) {
            text += line.words[i];
            continue;
        }
        text += '"';
        for (char c : line.words[i]) {
            // Plain char may be signed, and a negative value would break the range test and the
            // hex table index. A newline, 0x0a, comes out as \x0a.
            auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text += '\\';
                text += c;
            } else if (byte < 0x20 || byte >= 0x7f) {
                text += "\\x";
                text += hex[byte >> 4];
                text += hex[byte & 15];
            } else {
                text += c;
            }
        }
        text += '"';
    }
    return text;
}

std::string parse_script(const std::string& text, bool semicolons, std::vector<ScriptLine>& out) {
    out.clear();
    std::vector<std::string> words;
    std::vector<bool> quoted;
    return each_line(text, semicolons, [&](int number, const std::string& line) -> std::string {
        if (std::string error = tokenize(line, words, &quoted); !error.empty()) {
            // Drops the lines already parsed, so a failed parse leaves out empty.
            out.clear();
            return "line " + std::to_string(number) + ": " + error;
        }
        // Blank and comment-only lines are skipped but still counted, so stored numbers match the
        // source.
        if (!words.empty()) {
            out.push_back(ScriptLine{number, words, quoted});
        }
        return "";
    });
}

} // namespace sim
