// Patterns through PCRE2 (see pattern.h).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "sim/runner/pattern.h"

#include <pcre2.h>

namespace sim {
namespace {

// Bounds on one search: backtracking steps, and the heap PCRE2 may take for its backtracking
// frames (KiB). Ordinary patterns over megabytes stay far below both.
constexpr uint32_t MATCH_LIMIT = 10'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;

} // namespace

// Owns both PCRE2 objects through a shared_ptr. Either may still be null when compile gives up
// early, which PCRE2's free functions accept.
struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

// Builds into a local object and stores it in compiled_ only after the last step succeeds, so
// search never meets a pattern without its limits.
std::string Pattern::compile(const std::string& source) {
    source_ = source;
    auto compiled = std::make_shared<Compiled>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), 0,
                                   &code, &offset, nullptr);
    if (compiled->code == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(code, text, sizeof text);
        return std::string(reinterpret_cast<const char*>(text)) + " at offset " +
               std::to_string(offset);
    }
    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr) {
        return "out of memory";
    }
    pcre2_set_match_limit(compiled->context, MATCH_LIMIT);
    pcre2_set_heap_limit(compiled->context, HEAP_LIMIT_KIB);
    compiled_ = compiled;
    return "";
}

// Writes start and end only on found. A from equal to the subject's size is still searched, since
// a pattern may match empty there.
Pattern::Result Pattern::search(const std::string& subject, size_t from, size_t& start,
                                size_t& end) const {
    if (compiled_ == nullptr || from > subject.size()) {
        return Result::absent;
    }
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (data == nullptr) {
        return Result::limit;
    }
    // The whole subject goes in with an offset, not a substring, so lookbehind and ^ see the
    // earlier bytes and results count from the subject's start: /ab/ in "abab" from 1 gives 2 and
    // 4.
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), from, 0, data, compiled_->context);
    Result result = Result::absent;
    if (rc >= 0) {
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        start = ovector[0];
        end = ovector[1];
        result = Result::found;
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        // The match or heap limit, or another matching error: no answer either way.
        result = Result::limit;
    }
    pcre2_match_data_free(data);
    return result;
}

// The size check keeps a lone "/" from counting as both slashes; "//" passes, with nothing between
// them.
bool is_pattern_word(const std::string& word) {
    return word.size() >= 2 && word.front() == '/' && word.back() == '/';
}

} // namespace sim
