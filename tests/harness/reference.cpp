// The reference capture and screen, the frame reader and the mixed-input generator.
#include "tests/harness/reference.h"

#include <random>

namespace harness {
namespace {

constexpr char ESC = 27;
constexpr size_t LINES = 6;
constexpr size_t COLUMNS = 21;

// The range leaves out tab, DEL (127) and every byte of a multi-byte UTF-8 character, so these
// count as noise.
bool printable(char c) {
    return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126;
}
bool line_end(char c) {
    return c == '\r' || c == '\n';
}
bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Calls keep(index) for every byte of the stream that is neither in a control sequence nor
// noise. A sequence is ESC '[' up to and including the first letter after the '['.
template <typename Keep> void accepted_bytes(std::string_view s, Keep keep) {
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ESC && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && !letter(s[j])) {
                ++j;
            }
            // Resumes after the closing letter. When no letter follows, j stops at the end of the
            // stream, so an unfinished sequence drops everything after it.
            i = j + 1;
            continue;
        }
        // An ESC without '[' behind it fails this test and is dropped alone; the byte after it is
        // then judged on its own.
        if (printable(s[i]) || line_end(s[i])) {
            keep(i);
        }
        ++i;
    }
}

// Expects the opening quote first and the closing quote last, and strips both. A backslash gives
// way to the character after it, so "a\"b" in quotes yields a"b.
std::string unquote(std::string_view quoted) {
    std::string out;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size()) {
            ++i;
        }
        out.push_back(quoted[i]);
    }
    return out;
}

} // namespace

std::string capture_reference(std::string_view stream) {
    std::string file;
    accepted_bytes(stream, [&](size_t i) { file.push_back(stream[i]); });
    return file;
}

void PrintTo(const Screen& screen, std::ostream* out) {
    for (size_t i = 0; i < screen.lines.size(); ++i) {
        *out << (i == screen.cursor ? "\n  >\"" : "\n   \"") << screen.lines[i] << '"';
    }
    if (screen.cursor >= screen.lines.size()) {
        *out << " (cursor " << screen.cursor << ")";
    }
}

Screen screen_reference(std::string_view stream) {
    std::vector<std::string> transcript(1);
    accepted_bytes(stream, [&](size_t i) {
        char c = stream[i];
        // The previous byte is taken from the raw stream, not from the accepted bytes: "\r\n" is
        // one break, but two line ends with a control sequence between them are two.
        char prev = i == 0 ? '\0' : stream[i - 1];
        // A full row wraps only when the next accepted byte arrives, so exactly 21 characters
        // leave the cursor on their own row. If that byte is a line end, the wrap serves as its
        // break and nothing is added below.
        if (transcript.back().size() == COLUMNS) {
            transcript.emplace_back();
        } else if (line_end(c)) {
            if (!line_end(prev)) {
                transcript.emplace_back();
            }
            return;
        }
        if (printable(c)) {
            transcript.back().push_back(c);
        }
    });
    Screen screen;
    // Shows the last six rows: with 8 in the transcript, first is 2 and the cursor 5; with 3,
    // first is 0, the cursor 2 and the rest blank.
    size_t first = transcript.size() > LINES ? transcript.size() - LINES : 0;
    for (size_t k = 0; k < LINES; ++k) {
        screen.lines.push_back(first + k < transcript.size() ? transcript[first + k] : "");
    }
    screen.cursor = static_cast<unsigned>(transcript.size() - 1 - first);
    return screen;
}

Screen screen_from_frame(const std::vector<std::string>& calls) {
    Screen screen;
    // 99 stands for no cursor found; screen_reference gives only 0 to 5, so such a screen never
    // equals a reference.
    screen.cursor = 99;
    for (const std::string& call : calls) {
        if (call.rfind("draw_str ", 0) == 0) {
            size_t quote = call.find('"');
            if (quote != std::string::npos) {
                screen.lines.push_back(unquote(std::string_view(call).substr(quote)));
            }
        } else if (call.rfind("draw_box ", 0) == 0 && !screen.lines.empty()) {
            // The box marks the string drawn just before it, so the order of the calls matters.
            screen.cursor = static_cast<unsigned>(screen.lines.size() - 1);
        }
    }
    if (screen.lines.size() != LINES) {
        return Screen{std::vector<std::string>(LINES), 99};
    }
    return screen;
}

// The same size and seed give the same bytes: the generator's sequence is fixed by the C++
// standard, and pick reduces it with a plain remainder.
std::string mixed_stream(size_t size, uint64_t seed) {
    static const char* const WORDS[] = {"temp",  "=",      "21.5",  "C",        "ok",
                                        "ERROR", "[boot]", "a[b]c", "sensor#3", "0x1F",
                                        "~",     "hello",  "world"};
    static const char* const LINE_ENDS[] = {"\r\n", "\n", "\r", "\n\r", "\r\n\r\n", "\n\n\n"};
    static const char* const SEQUENCES[] = {"\x1b[31m", "\x1b[0m",     "\x1b[1;32;40m", "\x1b[2J",
                                            "\x1b[H",   "\x1b[10;20H", "\x1b[?25l",     "\x1b[K"};
    std::mt19937_64 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::string out;
    while (out.size() < size) {
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            out += WORDS[pick(std::size(WORDS))];
            out += ' ';
            break;
        case 3:
            out += LINE_ENDS[pick(std::size(LINE_ENDS))];
            break;
        case 4:
            out += SEQUENCES[pick(std::size(SEQUENCES))];
            break;
        case 5: // a long line that wraps
            for (size_t n = 20 + pick(50); n > 0; --n) {
                out.push_back(static_cast<char>('!' + pick(94)));
            }
            break;
        case 6: // a sequence whose final byte is not a letter: it runs on to the next letter
            out += "\x1b[2~";
            // Digits, '~' and the space do not end the sequence, so accepted_bytes drops all of
            // this through the 'x'.
            out += "12 x";
            break;
        case 7: // ESC before something other than '['
            out.push_back(ESC);
            out.push_back(static_cast<char>("cM7(x"[pick(5)]));
            break;
        case 8: // control bytes and DEL
            // Appended as a single char because the NUL would end a C string.
            out.push_back(static_cast<char>("\x00\x07\x08\x09\x0b\x0c\x7f"[pick(7)]));
            break;
        default: // bytes 128 to 255, as UTF-8 text and raw
            out +=
                pick(2) == 0 ? "caf\xc3\xa9" : std::string(1, static_cast<char>(128 + pick(128)));
            break;
        }
    }
    // Cuts the last piece to the exact size, possibly inside a sequence or between "\r" and "\n".
    out.resize(size);
    return out;
}

} // namespace harness
