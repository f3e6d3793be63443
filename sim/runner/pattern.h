// The patterns of `expect screen|uart|log /REGEX/`: Perl-compatible regular expressions
// through PCRE2, over raw bytes (no UTF-8 is assumed), with match limits, so that a search of a
// long UART stream ends with an answer instead of overflowing a stack as a recursive matcher
// does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace sim {

class Pattern {
  public:
    enum class Result { found, absent, limit };

    // Compiles source (the text between the slashes). Returns "" or the problem with where it
    // lies ("missing closing parenthesis at offset 3").
    std::string compile(const std::string& source);

    // Searches subject from offset from; on found, [start, end) is the first match.
    Result search(const std::string& subject, size_t from, size_t& start, size_t& end) const;

    const std::string& source() const { return source_; }

  private:
    struct Compiled;
    std::shared_ptr<Compiled> compiled_;
    std::string source_;
};

// Whether an unquoted script word is written as a pattern: /.../, at least the two slashes.
bool is_pattern_word(const std::string& word);

} // namespace sim
