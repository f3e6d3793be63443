// The suite's report page (see report_suite.h).
#include "sim/runner/report_suite.h"

#include <cstdio>
#include <filesystem>

#include "sim/host/input_file.h"
#include "sim/runner/report_data.h"
#include "sim/runner/report_html.h"
#include "sim/runner/report_page.h"
#include "sim/runner/report_timeline.h"

namespace sim::report {
namespace {

namespace fs = std::filesystem;

// Gives the file name without its folder and last extension, so "tests/blink.txt" becomes "blink".
// A path that ends in no file name becomes "run", which keeps the ids built from it from having an
// empty part.
std::string stem(const std::string& file) {
    std::string name = fs::path(file).stem().string();
    return name.empty() ? "run" : name;
}

std::string seconds_wall(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// The summary's links, the divergence links and the outline rules are all built from this id, so
// they land as long as the section kept in the SuiteRun carries the same one.
std::string run_id(const SuiteEntry& entry, const SuiteRun& run) {
    return section_id(entry.app, stem(entry.file), run.build);
}

// `page` stands before the "#" of each link: "" inside index.html, "index.html" when the table is
// in summary.html. Load errors, runs and comparisons are all rows and count in the totals, so a
// scenario whose two builds pass but differ adds 2 passed and 1 failed.
std::string summary_table(const std::vector<SuiteEntry>& entries, const std::string& page) {
    size_t passed = 0;
    size_t failed = 0;
    std::string rows;
    // Counts while it appends, so the totals line must be put together after the loop although it
    // stands above the table.
    auto row = [&](const std::string& link, const std::string& file, const std::string& build,
                   bool ok, const std::string& time, const std::string& why) {
        (ok ? passed : failed) += 1;
        std::string name = html_bytes(file, 300);
        rows += "<tr class=\"" + std::string(ok ? "passed" : "failed") + "\"><td>" +
                (link.empty() ? name : "<a href=\"" + page + "#" + link + "\">" + name + "</a>") +
                "</td><td>" + escape(build) + "</td><td class=\"result " +
                (ok ? "passed\">passed" : "failed\">failed") + "</td><td>" + time + "</td><td>" +
                html_text(why, 1000) + "</td></tr>\n";
    };
    for (const SuiteEntry& entry : entries) {
        // The empty link leaves the file name as plain text, since a file that could not be read
        // has no section to jump to.
        if (!entry.load_error.empty()) {
            row("", entry.file, "-", false, "", entry.load_error);
        }
        for (const SuiteRun& run : entry.runs) {
            row(run_id(entry, run), entry.file, run.build, run.passed, seconds_wall(run.seconds),
                run.message);
        }
        if (entry.compared) {
            row(section_id(entry.app, stem(entry.file), "divergence"), entry.file,
                "host and package", entry.difference.empty(), "",
                entry.difference.empty() ? "same" : entry.difference);
        }
    }
    return "<p class=\"totals\">" + std::to_string(passed) + " passed, " + std::to_string(failed) +
           " failed</p>\n<table id=\"summary\"><tr><th>scenario</th>"
           "<th>build</th><th>result</th><th>time</th><th>why</th></tr>\n" +
           rows + "</table>\n";
}

} // namespace

std::string check_folder(const std::string& dir) {
    std::error_code error;
    if (dir.empty()) {
        return "--report needs a folder";
    }
    fs::file_status status = fs::status(dir, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        return "--report: '" + dir + "' is not a folder";
    }
    // A bare name such as "out" has an empty parent and passes. Otherwise the parent must exist,
    // because write_suite makes one folder level with create_directory and not a whole path.
    fs::path parent = fs::path(dir).parent_path();
    if (!fs::exists(status) && !parent.empty() && !fs::is_directory(parent, error)) {
        return "--report: no folder '" + parent.string() + "' to make '" + dir + "' in";
    }
    return "";
}

std::string harvest(const std::string& run_report, const std::string& dir, const std::string& id,
                    const SuiteRun& run) {
    std::string page;
    std::string begin = section_begin(id);
    std::string end = section_end(id);
    size_t from = std::string::npos;
    size_t to = std::string::npos;
    if (read_input_file(run_report + "/index.html", page).empty()) {
        from = page.find(begin);
        // Searching from the begin marker on keeps `to` from lying before `from`, so the length
        // cut out below cannot wrap around.
        to = page.find(end, from == std::string::npos ? 0 : from);
    }
    std::error_code error;
    for (fs::directory_iterator it(run_report, error), stop; !error && it != stop;
         it.increment(error)) {
        // The suite writes its own index.html into dir, so the run's stays behind.
        if (it->path().filename() == "index.html") {
            continue;
        }
        fs::path target = fs::path(dir) / it->path().filename();
        std::error_code ignored;
        // A rename does not replace a folder that has files in it, such as an <id>.card from an
        // earlier report, so the target is cleared first. The rename then sets `ignored` afresh,
        // and the test below sees its result alone.
        fs::remove_all(target, ignored);
        fs::rename(it->path(), target, ignored);
        if (ignored) {
            // Another file system: copied instead.
            fs::copy(it->path(), target, fs::copy_options::recursive, ignored);
        }
    }
    if (from != std::string::npos && to != std::string::npos) {
        // The length counts the end marker too, so the section keeps both of its markers.
        return page.substr(from, to + end.size() - from);
    }
    // The run wrote no page (it did not get as far as booting): its result alone.
    return begin + "<section id=\"" + id + "\" class=\"run failed\">\n<h2>" +
           html_bytes(run.app, 200) + " &middot; " + html_bytes(stem(run.file), 200) +
           " &middot; " + escape(run.build) +
           " &mdash; <span class=\"result failed\">failed</span></h2>\n<div id=\"" + id +
           "-failure\" class=\"failure\"><p class=\"message\">" + html_text(run.message, 4000) +
           "</p><p>The run ended before the device booted: it has no frames and no timeline.</p>"
           "</div>\n<div id=\"" +
           id + "-frames\" class=\"frames\"></div>\n<div id=\"" + id +
           "-timeline\"></div>\n</section>\n" + end;
}

// Frames are compared first, then the UART, then the log, and at most one of the entry's two
// fields is set.
void divergence(const Transcript& host, const Transcript& package, SuiteEntry& entry) {
    size_t frames = std::min(host.frames.size(), package.frames.size());
    for (size_t i = 0; i < frames; ++i) {
        if (host.frames[i].calls != package.frames[i].calls) {
            entry.divergent_frame = host.frames[i].line;
            return;
        }
    }
    if (host.frames.size() != package.frames.size() || host.uart != package.uart) {
        // These differences have no line to point at. Both fields keep their defaults, and
        // write_suite then prints the difference without links.
        return;
    }
    size_t lines = std::min(host.log.size(), package.log.size());
    for (size_t i = 0; i < lines; ++i) {
        if (host.log[i] != package.log[i]) {
            entry.divergent_log = i + 1;
            return;
        }
    }
    if (host.log.size() != package.log.size()) {
        // One log is the start of the other: with 5 and 7 lines the mark is 6, the first line that
        // just one of them has.
        entry.divergent_log = lines + 1;
    }
}

std::string write_suite(const std::string& dir, const std::vector<SuiteEntry>& entries) {
    std::error_code error;
    // An existing folder is no error here; if none could be made, writing index.html into it fails
    // and reports that.
    fs::create_directory(dir, error);
    std::string body = summary_table(entries, "");
    std::string marks;
    for (const SuiteEntry& entry : entries) {
        // A scenario run on both builds is shown as the pair, compared or not: two runs that
        // failed the same way have nothing to compare, and the page says so.
        if (entry.runs.size() != 2) {
            for (const SuiteRun& run : entry.runs) {
                body += run.section;
            }
            continue;
        }
        std::string host = run_id(entry, entry.runs[0]);
        std::string package = run_id(entry, entry.runs[1]);
        std::string id = section_id(entry.app, stem(entry.file), "divergence");
        body += "<div class=\"divergence\" id=\"" + id + "\"><b>" + html_bytes(entry.file, 300) +
                ", host and package:</b> ";
        if (!entry.compared) {
            body += "both builds failed the same way.";
        } else if (entry.difference.empty()) {
            body += "the two runs agree.";
        } else {
            body += "the first divergence: " + html_text(entry.difference, 2000);
            std::string anchor;
            // Zero is a real value here, the last frame, so unset is -1; log lines count from 1,
            // so there 0 is unset.
            if (entry.divergent_frame >= 0) {
                anchor = frame_id("", entry.divergent_frame);
            } else if (entry.divergent_log > 0) {
                anchor = "-log-" + std::to_string(entry.divergent_log);
            }
            if (!anchor.empty()) {
                body += " (<a href=\"#" + host + anchor + "\">host</a>, <a href=\"#" + package +
                        anchor + "\">package</a>)";
                marks += "#" + host + anchor + ", #" + package + anchor +
                         " { outline: 4px solid #e90; }\n";
            }
        }
        body += "</div>\n<div class=\"pair\">\n" + entry.runs[0].section + entry.runs[1].section +
                "</div>\n";
    }
    if (!marks.empty()) {
        body = "<style>" + marks + "</style>\n" + body;
    }
    // The summary links into index.html, so it is written after that page and not at all when that
    // page failed.
    std::string failed = write_whole(dir + "/index.html", page_html("flipsim test", body));
    if (failed.empty()) {
        failed =
            write_whole(dir + "/summary.html",
                        page_html("flipsim test: summary", summary_table(entries, "index.html")));
    }
    return failed;
}

} // namespace sim::report
