// Shrinking failing scenarios (see shrink.h).
#include "sim/runner/shrink.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "sim/host/output_file.h"
#include "sim/runner/scenario.h"

namespace sim {

// Reduces a message to what stays the same while lines are removed: status 7 with `a:12: expected
// screen "x", got frame 3` becomes `7 expected screen "x"`. Status 0 gives "", whatever the
// message says.
std::string failure_signature(int status, const std::string& message) {
    if (status == 0) {
        return "";
    }
    // "FILE:LINE: what (exit N, ...)" loses its place: the line moves as others go.
    std::string what = message;
    size_t colon = what.find(": ");
    if (colon != std::string::npos) {
        size_t digits = what.rfind(':', colon - 1);
        // Only a colon, at least one digit and then ": " count as a place, so a message such as
        // "key: bad name" keeps its beginning.
        if (digits != std::string::npos && colon > digits + 1 &&
            what.find_first_not_of("0123456789", digits + 1) == colon) {
            what = what.substr(colon + 2);
        }
    }
    // A timeout names the line it came at: " (at FILE:LINE)".
    size_t at = what.find(" (at ");
    if (at != std::string::npos) {
        size_t end = what.find(')', at);
        what.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    if (what.rfind("expected ", 0) == 0) {
        // Without ", got " the find gives npos and the whole text stays.
        what = what.substr(0, what.find(", got "));
    }
    return std::to_string(status) + " " + what;
}

// Tries each chunk alone, then everything but one chunk, and splits finer when neither fails. With
// 8 items of which 3 and 6 are both needed, halves and quarters do not fail alone, but dropping
// {0,1} and later {4,5} does, and single items then leave {3,6}.
std::vector<size_t> ddmin(size_t count,
                          const std::function<bool(const std::vector<size_t>&)>& fails) {
    std::vector<size_t> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i] = i;
    }
    size_t n = 2;
    while (items.size() >= 2) {
        size_t size = items.size();
        n = std::min(n, size);
        std::vector<std::vector<size_t>> chunks(n);
        for (size_t i = 0; i < size; ++i) {
            // Spreads the items evenly and in order: 5 items in 2 chunks give {0,1,2} and {3,4}.
            // As n never exceeds size, no chunk is empty.
            chunks[i * n / size].push_back(items[i]);
        }
        bool reduced = false;
        for (const std::vector<size_t>& chunk : chunks) {
            if (fails(chunk)) {
                items = chunk;
                n = 2;
                reduced = true;
                break;
            }
        }
        // With two chunks, each complement is the other chunk, which was just tried.
        for (size_t c = 0; !reduced && n > 2 && c < n; ++c) {
            std::vector<size_t> complement;
            for (size_t other = 0; other < n; ++other) {
                if (other != c) {
                    complement.insert(complement.end(), chunks[other].begin(), chunks[other].end());
                }
            }
            std::sort(complement.begin(), complement.end());
            if (fails(complement)) {
                items = complement;
                // One chunk fewer keeps the remaining chunks about as large as before.
                n = std::max<size_t>(n - 1, 2);
                reduced = true;
            }
        }
        if (!reduced) {
            // Here each chunk is a single item and no single removal still fails, so the result is
            // 1-minimal.
            if (n >= size) {
                break;
            }
            n = std::min(n * 2, size);
        }
    }
    // The loop ends at one item, so the empty set has to be tried separately.
    if (items.size() == 1 && fails({})) {
        items.clear();
    }
    return items;
}

std::string shrink_scenario(const std::string& file, const std::string& want,
                            const CandidateRun& run, const std::string& min_path, int& runs) {
    Scenario scenario;
    if (std::string error = load_scenario(file, scenario); !error.empty()) {
        return error;
    }
    std::string header =
        "app " + (scenario.package.empty() ? scenario.app : scenario.package) + "\n";
    if (!scenario.options.empty()) {
        header += "options";
        for (const std::string& option : scenario.options) {
            header += " " + option;
        }
        header += "\n";
    }
    std::vector<ScriptLine> lines = scenario.lines;
    // Without a slash, npos + 1 is 0 and the folder is empty, meaning the working directory.
    std::string folder = file.substr(0, file.rfind('/') + 1);
    // Made here, so a file or link planted at the name is never written through.
    OwnFile candidate;
    std::string candidate_path = folder + ".shrink-" + std::to_string(::getpid()) + ".scenario";
    if (std::string error = candidate.create(candidate_path); !error.empty()) {
        return error;
    }
    // Keyed by the whole candidate text, as ddmin can ask for the same subset again; a repeat is
    // neither run nor counted in runs.
    std::map<std::string, bool> tried;
    auto fails_as_wanted = [&](const std::vector<ScriptLine>& subset) {
        std::string text = header;
        for (const ScriptLine& line : subset) {
            text += line_text(line) + "\n";
        }
        auto known = tried.find(text);
        if (known != tried.end()) {
            return known->second;
        }
        // A candidate that cannot be written counts as not failing, so the piece in question is
        // kept.
        bool same = candidate.rewrite(text) && run(candidate_path) == want;
        ++runs;
        tried[text] = same;
        return same;
    };
    auto pick = [&](const std::vector<size_t>& keep) {
        std::vector<ScriptLine> subset;
        for (size_t i : keep) {
            subset.push_back(lines[i]);
        }
        return subset;
    };
    // First the lines, then the bytes of each uart string that is left.
    lines = pick(ddmin(lines.size(), [&](const std::vector<size_t>& keep) {
        return fails_as_wanted(pick(keep));
    }));
    for (ScriptLine& line : lines) {
        if (line.words.size() != 2 || line.words[0] != "uart" || line.quoted.size() != 2 ||
            !line.quoted[1]) {
            continue;
        }
        std::string bytes = line.words[1];
        auto with = [&](const std::vector<size_t>& keep) {
            std::string shorter;
            for (size_t i : keep) {
                // The word holds unescaped bytes, so a cut never splits an escape; line_text
                // escapes what is left again.
                shorter += bytes[i];
            }
            return shorter;
        };
        std::vector<size_t> keep = ddmin(bytes.size(), [&](const std::vector<size_t>& k) {
            // line refers into lines, so the whole scenario is tried with this string shortened,
            // along with the strings already cut before it. The full bytes go back afterwards
            // because keep indexes them.
            line.words[1] = with(k);
            bool same = fails_as_wanted(lines);
            line.words[1] = bytes;
            return same;
        });
        line.words[1] = with(keep);
    }
    candidate.remove();
    std::string text = "# " + file + " cut down to what still fails as " + want + "\n" + header;
    for (const ScriptLine& line : lines) {
        text += line_text(line) + "\n";
    }
    // Replaced whole: what was at NAME.min (a link, a FIFO) is never written through.
    return replace_file(min_path, text);
}

} // namespace sim
