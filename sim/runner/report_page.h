// The HTML report's pages: one run's section (result and failure, filmstrip, timeline, duty
// plot or card files, log), the page around sections, and the files written into the report's
// folder. One run writes DIR/index.html holding its one section; flipsim test puts many
// sections on one page (report_suite.cpp), cut out of each run's page by the markers around it.
#pragma once

#include <string>

#include "sim/runner/report_data.h"

namespace sim::report {

// The markers a section's HTML starts and ends with.
std::string section_begin(const std::string& id);
std::string section_end(const std::string& id);

// One run's section; side files (the raw trace, the card's files) are named from its id.
std::string section_html(const Record& record);

// A whole page: title and body inside the report's head and styles. The page loads nothing and
// runs no script (its content security policy forbids both).
std::string page_html(const std::string& title, const std::string& body);

// Writes `text` to path whole: beside it first, then renamed over it. Returns "" or the error.
std::string write_whole(const std::string& path, const std::string& text);

// Writes folder/index.html for one run, with the raw trace (<id>.vcd) and a copy of the card's
// files (<id>.card/) beside it; card_root is the card's folder ("" for none). Makes the folder
// when it does not exist. Returns "" or the error naming what could not be written.
std::string write_page(const std::string& folder, const Record& record,
                       const std::string& card_root);

} // namespace sim::report
