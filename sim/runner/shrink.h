// flipsim test --shrink: a failing scenario cut down by delta debugging to the fewest script
// lines, and then the shortest `uart` strings, that still fail the same way (the same exit
// status and the same message, apart from where it points and what an expectation found), and
// written beside it as NAME.min, a scenario file itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

// How a run failed, with its place left out: "7 expected screen \"x\"".
std::string failure_signature(int status, const std::string& message);

// Runs one candidate scenario file and returns its failure signature ("" when it passed).
using CandidateRun = std::function<std::string(const std::string& file)>;

// Shrinks file (which fails with signature want) and writes the result to min_path. Candidate
// files are written beside the original, so its relative paths still hold, and removed after.
// runs counts the candidates tried. Returns "" or the error.
std::string shrink_scenario(const std::string& file, const std::string& want,
                            const CandidateRun& run, const std::string& min_path, int& runs);

// The items that ddmin keeps: a smallest subsequence (1-minimal) for which fails() holds,
// given that it holds for all of them.
std::vector<size_t> ddmin(size_t count,
                          const std::function<bool(const std::vector<size_t>&)>& fails);

} // namespace sim
