// Tokenizer of the runner's script language.
#include "sim/runner/script.h"

namespace sim {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splits text into lines on newlines (and on ';' when asked), honouring quotes and comments:
// a separator inside quotes or after '#' does not split.
std::vector<std::string> split_lines(const std::string& text, bool semicolons) {
    std::vector<std::string> lines(1);
    bool quoted = false;
    bool comment = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            lines.emplace_back();
            quoted = false;
            comment = false;
            continue;
        }
        if (!comment && !quoted && semicolons && c == ';') {
            lines.emplace_back();
            continue;
        }
        if (!comment && c == '"') {
            quoted = !quoted;
        } else if (!comment && quoted && c == '\\' && i + 1 < text.size()) {
            lines.back() += c;
            c = text[++i];
        } else if (!quoted && c == '#') {
            comment = true;
        }
        lines.back() += c;
    }
    return lines;
}

} // namespace

std::string tokenize(const std::string& line, std::vector<std::string>& words) {
    words.clear();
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
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '"' && line[i] != '#') {
                word += line[i++];
            }
            words.push_back(word);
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
        words.push_back(word);
    }
    return "";
}

std::string parse_script(const std::string& text, bool semicolons, std::vector<ScriptLine>& out) {
    out.clear();
    std::vector<std::string> lines = split_lines(text, semicolons);
    for (size_t n = 0; n < lines.size(); ++n) {
        ScriptLine line{static_cast<int>(n + 1), {}};
        std::string error = tokenize(lines[n], line.words);
        if (!error.empty()) {
            return "line " + std::to_string(n + 1) + ": " + error;
        }
        if (!line.words.empty()) {
            out.push_back(std::move(line));
        }
    }
    return "";
}

} // namespace sim
