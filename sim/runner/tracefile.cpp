// Tracefile sums (see tracefile.h). Only the records the package runs write are read; any other
// record kind is refused, so a line count is never dropped unnoticed.
#include "sim/runner/tracefile.h"

#include <cstdlib>

#include "sim/runner/parse.h"

namespace sim {

// The text is cut into lines and each one is matched by its prefix. Counts are added to whatever
// into already holds, so calling this once per package run builds the total that tracefile_text
// then writes. A bad line ends the call at once, and what the lines before it added stays in into.
std::string tracefile_add(const std::string& text, Tracefile& into) {
    std::string test;
    std::string source;
    bool in_record = false;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        // A last line without a newline moves at to the end of the text, which ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
        ++number;
        auto bad = [&](const std::string& why) {
            return "line " + std::to_string(number) + ": " + why;
        };
        if (line.rfind("TN:", 0) == 0) {
            test = line.substr(3);
        } else if (line.rfind("SF:", 0) == 0) {
            source = line.substr(3);
            in_record = true;
            // Indexing creates the entry even if no DA line follows, so a source with no counted
            // lines keeps its record.
            into[{test, source}];
        } else if (line.rfind("DA:", 0) == 0) {
            size_t comma = line.find(',');
            uint64_t line_number = 0;
            uint64_t count = 0;
            // parse_integer returns "" on success. For "DA:12,3" the comma is at 5, giving "12"
            // and "3". The upper bound keeps the later cast to int lossless.
            if (!in_record || comma == std::string::npos ||
                !parse_integer(line.substr(3, comma - 3), 1, 0x7fffffff, "line", line_number)
                     .empty() ||
                !parse_integer(line.substr(comma + 1), 0, UINT64_MAX, "count", count).empty()) {
                return bad("expected DA:LINE,COUNT in a record");
            }
            into[{test, source}][static_cast<int>(line_number)] += count;
        } else if (line.rfind("LF:", 0) == 0 || line.rfind("LH:", 0) == 0) {
            // Counted again when written.
        } else if (line == "end_of_record") {
            // The next DA is refused until a new SF opens a record; the test name carries over.
            in_record = false;
        } else if (!line.empty()) {
            return bad("unexpected record '" + line.substr(0, 40) + "'");
        }
    }
    return "";
}

std::string tracefile_text(const Tracefile& tracefile) {
    std::string out;
    for (const auto& [key, counts] : tracefile) {
        out += "TN:" + key.first + "\nSF:" + key.second + "\n";
        size_t hit = 0;
        for (const auto& [number, count] : counts) {
            out += "DA:" + std::to_string(number) + "," + std::to_string(count) + "\n";
            // Counts {3: 0, 5: 2} give LF:2 and LH:1.
            hit += count != 0 ? 1 : 0;
        }
        out += "LF:" + std::to_string(counts.size()) + "\nLH:" + std::to_string(hit) +
               "\nend_of_record\n";
    }
    return out;
}

} // namespace sim
