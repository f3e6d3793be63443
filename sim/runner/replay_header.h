// The leading lines that make a recording a scenario: `app NAME` (or `app PATH.fap`) and one
// `options` line of the session's options that change what a replay does (signals, clocks,
// seeds, the card's failures, the screenshot scale) with a --timeout a replay needs, so that
// `flipsim run FILE` plays it as it stands. A run given such a file with --script takes those
// lines when they agree with its own command line.
#pragma once

#include <string>
#include <vector>

#include "sim/runner/script.h"

namespace sim {

// The longest session a recording's header allows for until the recording ends and says how
// long it took (24 hours, eight digits: the field is rewritten in place).
constexpr long long REPLAY_TIMEOUT_MAX_MS = 86400000;

// "app ...\noptions ... --timeout " for a run of app_id (the host build) or of fap_file (a
// package, written as an absolute path), from the run's option words; the caller writes the
// timeout after it. Relative paths (a --vcd file) are made absolute.
std::string replay_header(const std::string& app_id, const std::string& fap_file,
                          const std::vector<std::string>& options);

// When the script's first line is `app`: checks it and the `options` lines after it against
// this run (the same app or package, and every option they give, --timeout apart, given on the
// command line with the same value) and takes them out of lines. Returns "" or
// "ORIGIN:LINE: problem".
std::string accept_replay_header(std::vector<ScriptLine>& lines, const std::string& origin,
                                 const std::string& app_id, const std::string& fap_file,
                                 const std::vector<std::string>& options);

} // namespace sim
