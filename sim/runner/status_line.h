// The interactive status area's text: fields fitted to the terminal's width, and the key map
// that the `?` key and `flipsim --help` show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Columns the text takes on a terminal: escape sequences take none, a UTF-8 character one.
size_t visible_width(const std::string& text);

// The fields joined by " | ", in order, leaving out each one that no longer fits in width
// columns (the first is cut short with "..." when even it is too wide).
std::string fit_fields(const std::vector<std::string>& fields, size_t width);

// The text cut to width columns, escape sequences kept whole.
std::string cut_to_width(const std::string& text, size_t width);

// Log lines ("<ms> [I][tag] text") with each run of the same text after its time stamp shown
// once, as its last line with " (xN)", so that a repeated line does not fill the tail. Lines on
// either side of an app's start (run_starts_ms, the uptimes the app was started at) belong to
// different runs and are never counted together.
std::vector<std::string> collapse_repeats(const std::vector<std::string>& lines,
                                          const std::vector<uint32_t>& run_starts_ms = {});

// The interactive keys, one "<key>  <what it does>" line each.
std::vector<std::string> key_map();

} // namespace sim
