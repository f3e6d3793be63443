// The VCD reader: header declarations ($timescale, $scope/$upscope, $var), $enddefinitions,
// then the value changes (#time, scalar 0!/1"/x#, vector b1 ! and real r1.5 ! changes, the
// $dumpvars/$dumpall/$dumpon/$dumpoff blocks and comments).
//
// It is as liberal as GTKWave where tools differ: a line of text between the header's sections
// (sigrok-cli starts its dumps with "META samplerate: ..."; others leave notes) is a comment.
// Bytes that are not text there are still refused, naming the line.
#include "sim/gpio/vcd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "sim/host/printable.h"

namespace sim::gpio {
namespace {

// Text from the file as messages show it: printable ASCII only, cut to a readable length.
std::string escaped(const std::string& text, size_t limit = std::string::npos) {
    return printable(text, limit, true);
}

// A quoted piece of the file in a message.
std::string quote(const std::string& text) {
    std::string out = "'";
    // Only the file's text is cut, not the quotes around it: a token of 1000 letters is shown as
    // its first 40 and "..." between the quotes.
    out += escaped(text, 40);
    out += "'";
    return out;
}

// How many names a message lists before it only counts the rest.
constexpr size_t NAMES_LISTED = 8;

struct Token {
    std::string text;
    int line = 0;
};

// Splits the dump into blank-separated tokens and tracks lines for the error messages. Only space,
// tab, carriage return and newline separate, so other control bytes stay inside a token and reach
// the parser's checks. It holds a reference to the text, which must outlive it.
class Lexer {
  public:
    explicit Lexer(const std::string& text) : text_(text) {}

    // A token returned here has at least one character, which is why the parser may read text[0]
    // unchecked. At the end of the input it returns false and leaves the token as it was.
    bool next(Token& token) {
        while (pos_ < text_.size() && is_blank(text_[pos_])) {
            if (text_[pos_] == '\n') {
                ++line_;
            }
            ++pos_;
        }
        if (pos_ >= text_.size()) {
            return false;
        }
        // Tokens cannot contain a newline, so the line at which one begins is also the line at
        // which it ends.
        token.line = line_;
        size_t begin = pos_;
        start_ = begin;
        while (pos_ < text_.size() && !is_blank(text_[pos_])) {
            ++pos_;
        }
        token.text = text_.substr(begin, pos_ - begin);
        // Set only when a token was found, so trailing blank lines do not move the position of an
        // end-of-input error.
        last_line_ = line_;
        return true;
    }

    // The line of the last token read (1 before any).
    int line() const { return last_line_; }

    // True when the line of the last token, from that token on, is printable text.
    bool rest_of_line_is_text() const {
        // Starts at the last token, not after it, so the token itself is checked too.
        for (size_t i = start_; i < text_.size() && text_[i] != '\n'; ++i) {
            char c = text_[i];
            // The two comparisons cover both kinds of char: a byte from 0x80 up is negative and
            // below 0x20 where char is signed, and above 0x7e where it is unsigned.
            if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\r') {
                return false;
            }
        }
        return true;
    }

    // Skips what is left of the last token's line.
    void skip_line() {
        // Stops in front of the newline, so that next() passes over it and counts the line.
        while (pos_ < text_.size() && text_[pos_] != '\n') {
            ++pos_;
        }
    }

  private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    const std::string& text_;
    size_t pos_ = 0;
    size_t start_ = 0; // where the last token began
    int line_ = 1;
    int last_line_ = 1;
};

// One $var declaration. The id is the short code that value changes use, and several variables may
// share one, which makes them names for the same signal. The line is kept for errors found after
// the header has been read.
struct Variable {
    std::string id;
    unsigned width;
    std::string ref;
    std::string full;
    int line;
};

// Reads one dump from front to back, so a Parser serves a single run. The link between its stages
// is ids_: variable() enters an id with no pins, map() sets the bits of the pins it drives, and
// body() looks up the id of a change there. The methods report a problem as a finished message,
// with an empty string for success.
class Parser {
  public:
    Parser(const std::string& text, const std::string& file) : lex_(text), file_(escaped(file)) {}

    std::string run(const PinSignals& signals, PinTraces& traces) {
        // The order is fixed: map() needs the complete list of variables, and body() needs the pin
        // masks that map() sets.
        if (std::string error = header(); !error.empty()) {
            return error;
        }
        for (int pin = 0; pin < PIN_COUNT; ++pin) {
            if (std::string error = map(pin, signals[static_cast<size_t>(pin)]); !error.empty()) {
                return error;
            }
        }
        return body(traces);
    }

  private:
    std::string fail(int line, const std::string& problem) const {
        return file_ + ":" + std::to_string(line) + ": " + problem;
    }

    // The words of a $keyword ... $end section.
    std::string section(const Token& keyword, std::vector<Token>& words) {
        // The caller reuses one vector for all sections, so the words of the previous one are
        // dropped first.
        words.clear();
        Token token;
        while (lex_.next(token)) {
            // Everything up to "$end" counts as content, even a word that starts with '$'. A
            // section left open can therefore swallow the next one, and at the end of input the
            // error points at the line that opened it.
            if (token.text == "$end") {
                return "";
            }
            words.push_back(token);
        }
        return fail(keyword.line, escaped(keyword.text, 40) + " has no $end");
    }

    std::string header() {
        Token token;
        std::vector<Token> words;
        while (lex_.next(token)) {
            if (token.text[0] != '$') {
                // A note between sections, as GTKWave reads past it.
                if (lex_.rest_of_line_is_text()) {
                    lex_.skip_line();
                    continue;
                }
                return fail(token.line,
                            "unexpected " + quote(token.text) + " before $enddefinitions");
            }
            // The content is consumed before the keyword is looked at, so unknown sections are
            // passed over whole and their words cannot be taken for notes or keywords.
            if (std::string error = section(token, words); !error.empty()) {
                return error;
            }
            if (token.text == "$enddefinitions") {
                // Zero can stand for "no $timescale yet" because the smallest scale that can be
                // stored is 1 femtosecond.
                if (scale_fs_ == 0) {
                    return fail(token.line, "no $timescale before $enddefinitions");
                }
                // Kept for map(), which reports a missing signal here, where the list of
                // declarations is complete.
                definitions_line_ = token.line;
                return "";
            }
            std::string error;
            if (token.text == "$timescale") {
                error = timescale(token, words);
            } else if (token.text == "$scope") {
                error = scope(token, words);
            } else if (token.text == "$upscope") {
                error = upscope(token, words);
            } else if (token.text == "$var") {
                error = variable(token, words);
            }
            // Other sections ($date, $version, $comment, vendor extensions) say nothing a pin
            // needs.
            if (!error.empty()) {
                return error;
            }
        }
        return fail(lex_.line(), "no $enddefinitions");
    }

    std::string timescale(const Token& keyword, const std::vector<Token>& words) {
        std::string text;
        // Joined without blanks, so that "1 ns" and "1ns" read the same.
        for (const Token& word : words) {
            text += word.text;
        }
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            ++digits;
        }
        std::string number = text.substr(0, digits);
        std::string unit = text.substr(digits);
        static const std::map<std::string, uint64_t> units = {
            {"s", 1000000000000000ull}, {"ms", 1000000000000ull}, {"us", 1000000000ull},
            {"ns", 1000000ull},         {"ps", 1000ull},          {"fs", 1ull}};
        auto found = units.find(unit);
        // After this check the number is one of three short strings, so the conversion below
        // cannot throw.
        if ((number != "1" && number != "10" && number != "100") || found == units.end()) {
            return fail(keyword.line, "timescale " + quote(text) +
                                          " is not 1, 10 or 100 of s, ms, us, ns, ps or fs");
        }
        // The largest scale, 100 s, is 10^17 femtoseconds and fits 64 bits. A later $timescale
        // replaces an earlier one.
        scale_fs_ = found->second * std::stoull(number);
        return "";
    }

    std::string scope(const Token& keyword, const std::vector<Token>& words) {
        if (words.size() != 2) {
            return fail(keyword.line, "$scope needs a type and a name");
        }
        // Only the name is kept; the scope's type plays no part in a signal's full name.
        scopes_.push_back(words[1].text);
        return "";
    }

    std::string upscope(const Token& keyword, const std::vector<Token>& words) {
        // The empty test also guards pop_back(), which is undefined on an empty vector.
        if (!words.empty() || scopes_.empty()) {
            return fail(keyword.line, "$upscope without an open $scope");
        }
        scopes_.pop_back();
        return "";
    }

    std::string variable(const Token& keyword, const std::vector<Token>& words) {
        // type, width, id, reference and an optional bit selection such as [0] or [7:0].
        if (words.size() < 4 || words.size() > 5) {
            return fail(keyword.line, "$var needs a type, a width, an id and a name");
        }
        const std::string& width = words[1].text;
        // The order of the tests matters: std::stoul runs last, on one to nine digits, so it
        // cannot throw, and the largest width, 999999999, fits a 32-bit unsigned.
        if (width.empty() || width.size() > 9 ||
            width.find_first_not_of("0123456789") != std::string::npos || std::stoul(width) == 0) {
            return fail(keyword.line, "$var width " + quote(width) + " is not a positive number");
        }
        // Tested before the variable is stored, so exactly VCD_MAX_SIGNALS declarations pass and
        // the next one is refused at its own line.
        if (variables_.size() >= VCD_MAX_SIGNALS) {
            return fail(keyword.line, "more than " + std::to_string(VCD_MAX_SIGNALS) + " signals");
        }
        Variable var{words[2].text, static_cast<unsigned>(std::stoul(width)), words[3].text, "",
                     keyword.line};
        // With the scopes board and adxl open, yout becomes "board.adxl.yout". Outside any scope
        // the full name equals the reference name.
        for (const std::string& name : scopes_) {
            var.full += name + ".";
        }
        var.full += var.ref;
        // Entered with an empty mask even if no pin will use the signal, so that body() can tell a
        // known but unused id from an unknown one. An id declared twice keeps its one entry.
        ids_.try_emplace(var.id, 0u);
        variables_.push_back(var);
        return "";
    }

    // Finds the variable for one pin by reference name or full name. The scan goes through the
    // whole list even after a match, because a later match may make the name ambiguous.
    std::string map(int pin, const std::string& name) {
        const Variable* chosen = nullptr;
        for (const Variable& var : variables_) {
            if (var.ref != name && var.full != name) {
                continue;
            }
            // Matches that share an id are the same signal under several names and are accepted.
            // With ids '!' for a.C1 and '#' for b.C1 the name "C1" is refused, at the line of the
            // second declaration.
            if (chosen != nullptr && chosen->id != var.id) {
                return fail(var.line, "signal name " + quote(name) + " is ambiguous (" +
                                          escaped(chosen->full, 40) + ", " + escaped(var.full, 40) +
                                          "); give its full name");
            }
            chosen = &var;
        }
        if (chosen == nullptr) {
            std::string known;
            // The list is capped at NAMES_LISTED names and each name at 40 characters, so a dump
            // with thousands of signals still gives a short message.
            for (size_t i = 0; i < variables_.size() && i < NAMES_LISTED; ++i) {
                known += (known.empty() ? "" : ", ") + escaped(variables_[i].full, 40);
            }
            if (variables_.size() > NAMES_LISTED) {
                known += " and " + std::to_string(variables_.size() - NAMES_LISTED) + " more";
            }
            return fail(definitions_line_,
                        "no signal named " + quote(name) + " for pin " + PIN_NAMES[pin] +
                            " (signals: " + (known.empty() ? "none" : known) + ")");
        }
        // Widths are checked for the chosen signal alone, so buses and reals elsewhere in the dump
        // do no harm.
        if (chosen->width != 1) {
            return fail(chosen->line, "signal " + quote(name) + " is " +
                                          std::to_string(chosen->width) +
                                          " bits wide; a pin carries a 1-bit signal");
        }
        // Bits are added rather than assigned because two pins may name the same signal: with both
        // on one id the mask grows from 1 to 3.
        ids_[chosen->id] |= 1u << pin;
        return "";
    }

    std::string body(PinTraces& traces) {
        // The merging below looks at the last entry of a trace, so entries from before would be
        // taken for part of this dump.
        for (Trace& trace : traces) {
            trace.clear();
        }
        // Changes that come before the first '#' line count as happening at tick 0.
        uint64_t ticks = 0;
        bool timed = false;
        uint64_t time = 0;
        Token token;
        std::vector<Token> words;
        while (lex_.next(token)) {
            const std::string& text = token.text;
            char first = text[0];
            if (first == '#') {
                uint64_t next = 0;
                if (std::string error = parse_time(token, next); !error.empty()) {
                    return error;
                }
                // Compares the dump's own times, not ticks, so #9 after #10 is refused even at 1
                // ns per unit, where both are tick 0. An equal time is allowed. Because times do
                // not fall, ticks do not either, and the traces stay in order.
                if (timed && next < time) {
                    return fail(token.line, "time #" + std::to_string(next) + " goes back from #" +
                                                std::to_string(time));
                }
                if (std::string error = to_ticks(token, next, ticks); !error.empty()) {
                    return error;
                }
                time = next;
                timed = true;
                continue;
            }
            if (text == "$comment") {
                if (std::string error = section(token, words); !error.empty()) {
                    return error;
                }
                continue;
            }
            // These are skipped as single tokens, not as sections, so the changes between a $dump
            // keyword and its $end are read like others.
            if (text == "$dumpvars" || text == "$dumpall" || text == "$dumpon" ||
                text == "$dumpoff" || text == "$end") {
                continue;
            }
            if (first == '$') {
                return fail(token.line, "unexpected " + quote(text) + " after $enddefinitions");
            }
            std::string value;
            std::string id;
            // Vectors and reals have their id in the next token, while a scalar has it attached:
            // "b1 !" is two tokens and "1!" one.
            if (first == 'b' || first == 'B' || first == 'r' || first == 'R') {
                Token id_token;
                if (!lex_.next(id_token)) {
                    return fail(token.line, "value " + quote(text) + " has no signal id");
                }
                value = text.substr(1);
                id = id_token.text;
                bool vector = first == 'b' || first == 'B';
                // The characters of a vector are checked one by one; for a real it is enough that
                // something follows the 'r'.
                if (value.empty() ||
                    (vector && value.find_first_not_of("01xXzZuUwWlLhH-") != std::string::npos)) {
                    return fail(token.line, "cannot read value " + quote(text));
                }
                if (!vector) {
                    value.clear(); // a real never drives a pin: real variables are 64 bits wide
                }
            } else if (std::string("01xXzZ").find(first) != std::string::npos) {
                value = std::string(1, first);
                id = text.substr(1);
                if (id.empty()) {
                    return fail(token.line, "value " + quote(text) + " has no signal id");
                }
            } else {
                return fail(token.line, "cannot read " + quote(text));
            }
            // Looked up before unused values are dropped, so an undeclared id is an error for
            // reals and vectors as well.
            auto found = ids_.find(id);
            if (found == ids_.end()) {
                return fail(token.line, "unknown signal id " + quote(id));
            }
            // A mask of 0 means no pin uses this signal, and an empty value marks a real.
            if (found->second == 0 || value.empty()) {
                continue;
            }
            // The last character is the lowest bit, the one that counts for a 1-bit signal, so
            // "b01" is high. Anything but '1' there, such as x or z, is low.
            bool high = value.back() == '1';
            for (int pin = 0; pin < PIN_COUNT; ++pin) {
                if ((found->second & (1u << pin)) == 0) {
                    continue;
                }
                Trace& trace = traces[static_cast<size_t>(pin)];
                // Changes closer than a tick are one change: the pin holds what came last.
                if (!trace.empty() && trace.back().ticks == ticks) {
                    trace.pop_back();
                }
                if (trace.empty() || trace.back().high != high) {
                    trace.push_back(LevelChange{ticks, high});
                }
            }
        }
        return "";
    }

    std::string parse_time(const Token& token, uint64_t& time) const {
        std::string digits = token.text.substr(1);
        // A '#' with nothing after it is refused here too, as is a sign or a fraction.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return fail(token.line, "cannot read time " + quote(token.text));
        }
        // The largest number of 19 digits is below 2^64, so the conversion cannot overflow.
        // Leading zeros count towards the 19.
        if (digits.size() > 19) {
            return fail(token.line, "time " + quote(token.text) + " is too large");
        }
        time = std::stoull(digits);
        return "";
    }

    std::string to_ticks(const Token& token, uint64_t time, uint64_t& ticks) const {
        // 64 ticks a microsecond, 10^9 femtoseconds.
        unsigned __int128 scaled = static_cast<unsigned __int128>(time) * scale_fs_ * 64u;
        // The product needs 128 bits: 9300000000 units of 1 s are already 9.3 * 10^24
        // femtoseconds, and in 64 bits such a value would wrap and could pass the limit below. The
        // largest possible product, about 6.4 * 10^37, fits. Division drops the fraction of a
        // tick.
        unsigned __int128 result = scaled / 1000000000u;
        // The limit itself is accepted. The test must come before the cast, which is lossless only
        // for a result this small.
        if (result > VCD_HORIZON_TICKS) {
            return fail(token.line,
                        "time " + quote(token.text) + " is more than 24 hours after time 0");
        }
        ticks = static_cast<uint64_t>(result);
        return "";
    }

    Lexer lex_;
    std::string file_;
    // Femtoseconds per time unit of the dump.
    uint64_t scale_fs_ = 0;
    int definitions_line_ = 0;
    // The scopes open at this point of the header, outermost first.
    std::vector<std::string> scopes_;
    std::vector<Variable> variables_;
    std::map<std::string, unsigned> ids_; // id -> bit mask of the pins it drives
};

} // namespace

std::string vcd_parse(const std::string& text, const std::string& file, const PinSignals& signals,
                      PinTraces& traces) {
    // Parsed into a local that is moved out only on success, so an error in the middle of the body
    // leaves the caller's traces as they were.
    PinTraces parsed;
    std::string error = Parser(text, file).run(signals, parsed);
    if (!error.empty()) {
        return error;
    }
    traces = std::move(parsed);
    return "";
}

// Checks the path, opens it, checks the open file again, reads it whole with a bound on its size
// and hands the text to vcd_parse(). The caller's traces change only if the last step succeeds.
std::string vcd_load(const std::string& path, const PinSignals& signals, PinTraces& traces) {
    namespace fs = std::filesystem;
    std::string name = escaped(path);
    // Checked before opening: opening a FIFO would block, and a device never ends.
    std::error_code error;
    // The overload with an error code does not throw. If the status cannot be read, the type is
    // not regular, so the path is refused by one of the three tests below.
    fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return name + ": no such file";
    }
    if (status.type() == fs::file_type::directory) {
        return name + ": is a folder, not a file";
    }
    if (status.type() != fs::file_type::regular) {
        return name + ": not a regular file";
    }
    // Opened without waiting and checked again once open: a FIFO put there since is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    // fstat looks at the file that was actually opened, whatever the path names by now. The order
    // keeps fstat away from an invalid descriptor.
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        // The same branch serves a failed open, which leaves nothing to close, and an open file
        // that was rejected, which has to be closed here.
        if (fd >= 0) {
            ::close(fd);
        }
        return name + ": cannot open the file";
    }
    // Read at most one block past the limit, so a file that grows after the check is caught too.
    std::string text;
    char block[65536];
    bool failed = false;
    // Still reads when the text is exactly at the limit, since only another read can tell whether
    // the file ends there. The text can therefore grow to at most the limit plus one block.
    while (text.size() <= VCD_MAX_BYTES) {
        ssize_t n = ::read(fd, block, sizeof block);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file and a negative count an error; both end the loop, and the
        // flag tells them apart once the descriptor is closed.
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        text.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) {
        return name + ": cannot read the file";
    }
    // A file of exactly 16 MiB passes; one more byte is refused, and none of it is parsed.
    if (text.size() > VCD_MAX_BYTES) {
        return name + ": larger than 16 MiB";
    }
    // The path is passed as it came, not as the escaped name, because Parser escapes the file name
    // itself.
    return vcd_parse(text, path, signals, traces);
}

} // namespace sim::gpio
