// One run's section of the HTML report and the page around it (see report_page.h).
#include "sim/runner/report_page.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "sim/render/png.h"
#include "sim/host/input_file.h"
#include "sim/host/output_file.h"
#include "sim/runner/report_html.h"
#include "sim/runner/report_timeline.h"
#include "sim/runner/report_trace.h"

namespace sim::report {
namespace {

namespace fs = std::filesystem;

// What of a card file the page shows inline; the whole file is a link away.
constexpr size_t INLINE_HEAD = 48 * 1024;
// Head and tail together are also the limit for showing a file whole: 64 KiB, or 65536 bytes.
constexpr size_t INLINE_TAIL = 16 * 1024;

// The class names here have to match those written by the functions below and by the timeline's
// SVG. The page's policy admits inline styles, so this text goes into the page itself rather than
// into a linked file.
const char* STYLE = R"(
body { font: 14px sans-serif; margin: 1em; color: #222; }
h1 { font-size: 20px; } h2 { font-size: 17px; margin: 0 0 .4em; } h3 { font-size: 15px; }
section.run { border: 1px solid #bbb; border-radius: 4px; padding: .8em; margin: 1em 0; }
section.failed { border-color: #c00; }
.result.passed { color: #070; } .result.failed { color: #c00; }
.failure { background: #fee; border-left: 4px solid #c00; padding: .4em .8em; margin: .4em 0; }
.failure .message { font-family: monospace; white-space: pre-wrap; }
.frames { display: flex; flex-wrap: wrap; gap: 10px; }
figure { margin: 0; padding: 4px; border: 1px solid #ddd; }
figure.failing { border: 2px solid #c00; }
figure img { width: 256px; height: 128px; image-rendering: pixelated; display: block; }
figcaption { font-size: 12px; max-width: 256px; font-family: monospace; overflow-wrap: anywhere; }
.comparison { display: flex; flex-wrap: wrap; gap: 6px; }
.scroll { overflow-x: auto; border: 1px solid #eee; }
svg text { font: 10px monospace; } svg text.row, svg text.axis { font: 11px sans-serif; fill: #555; }
svg .level { fill: none; stroke: #036; stroke-width: 1.2; }
svg .busy { fill: #69c; }
svg .grid { stroke: #eee; }
svg .tick { stroke: #999; } svg .failing { fill: #c00; stroke: #c00; }
svg .bytes.rx { fill: #063; } svg .bytes.tx { fill: #630; }
svg .shot { fill: #36c; } svg .shot.failing { fill: #c00; }
svg .duty { fill: none; stroke-width: 1.5; } svg .duty.pin1, svg text.pin1 { stroke: #c60; fill: #c60; }
svg .duty.pin0, svg text.pin0 { stroke: #06c; fill: #06c; } svg polyline.duty { fill: none; }
pre { background: #f6f6f6; padding: .4em; max-height: 20em; overflow: auto; white-space: pre-wrap; }
table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
.pair { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; }
.pair > section { min-width: 0; }
.divergence { background: #fff4d6; border-left: 4px solid #e90; padding: .4em .8em; }
div.log { font-family: monospace; font-size: 12px; max-height: 20em; overflow: auto; }
)";

// Bytes as lines: shown() for each, the line breaks kept as breaks after their \n.
std::string html_lines(const std::string& bytes) {
    // Each piece runs up to and including its newline, which html_bytes writes as a visible \n; a
    // real line break follows it for the surrounding pre element. "a\nb" thus shows "a\n" on one
    // line and "b" on the next. The last piece gets no break when the bytes do not end in a
    // newline.
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        bool broken = end != std::string::npos;
        end = broken ? end + 1 : bytes.size();
        // The limit is the length of the piece, so nothing is cut here; files_html does the
        // shortening.
        out += html_bytes(std::string_view(bytes).substr(at, end - at), end - at);
        out += broken ? "\n" : "";
        at = end;
    }
    return out;
}

// Only id is escaped here. The class, the source and the caption go in as they are, so callers
// pass ready HTML; the captions in frames_html contain tags and entities on purpose.
std::string figure(const std::string& id, const std::string& cls, const std::string& src,
                   const std::string& caption) {
    return "<figure id=\"" + escape(id) + "\" class=\"" + cls + "\"><img alt=\"\" src=\"" + src +
           "\"><figcaption>" + caption + "</figcaption></figure>";
}

// Each frame's element id comes from frame_id, which section_html also uses for the link from the
// failure message, so the two have to be called with the same arguments.
std::string frames_html(const Record& record, const std::string& id) {
    std::string out = "<div id=\"" + escape(id) + "-frames\" class=\"frames\">\n";
    for (const Shot& shot : record.frames) {
        std::string caption =
            seconds(shot.ns) + " &middot; frame " + std::to_string(shot.number) + "<br>" +
            (shot.line == 0
                 ? std::string("the last frame")
                 : "line " + std::to_string(shot.line) + ": " + html_text(shot.script, 200));
        std::string cls = shot.failing ? "frame failing" : "frame";
        std::string frame =
            figure(frame_id(id, shot.line), cls, png_data_uri(shot.pixels), caption);
        Bitmap golden;
        int scale = 0;
        // The golden image is read only for a failing frame with a golden file named. If read_png
        // reports an error, the frame is shown by itself like the others, and the report is still
        // written.
        if (!shot.failing || record.golden.empty() ||
            !read_png(record.golden, golden, scale).empty()) {
            out += frame + "\n";
            continue;
        }
        Bitmap marks;
        // Marks the pixels that differ in either direction, set or clear. The diff picture is the
        // run's own frame with these pixels in red, not the golden one.
        for (int y = 0; y < Bitmap::height; ++y) {
            for (int x = 0; x < Bitmap::width; ++x) {
                marks.set(x, y, golden.get(x, y) != shot.pixels.get(x, y));
            }
        }
        out += "<div class=\"comparison\">" + frame +
               figure(id + "-golden", "golden", png_data_uri(golden),
                      "golden " + html_bytes(record.golden, 200)) +
               figure(id + "-diff", "diff", png_data_uri(shot.pixels, &marks),
                      "differing pixels in red") +
               "</div>\n";
    }
    return out + "</div>\n";
}

std::string files_html(const Record& record, const std::string& id) {
    if (record.card.empty()) {
        return "";
    }
    std::string out = "<div id=\"" + escape(id) + "-files\" class=\"files\"><h3>" +
                      (record.app == "corvash" ? "The capture file" : "Files on the card") +
                      "</h3>\n";
    for (const auto& [path, bytes] : record.card) {
        // The link is relative to the page. It has to match the folder write_page copies the card
        // to, the section's id plus ".card".
        std::string link = id + ".card/" + path;
        out += "<h4>" + html_bytes(path, 300) + " (" + std::to_string(bytes.size()) +
               " bytes, <a href=\"" + href(link) + "\">the file</a>)</h4><pre>";
        // Above the limit the head and tail cannot overlap and the number left out is at least 1:
        // a file of 102400 bytes shows its first 49152 and last 16384, with 36864 left out.
        if (bytes.size() <= INLINE_HEAD + INLINE_TAIL) {
            out += html_lines(bytes);
        } else {
            out += html_lines(bytes.substr(0, INLINE_HEAD)) + "\n... " +
                   std::to_string(bytes.size() - INLINE_HEAD - INLINE_TAIL) +
                   " bytes left out ...\n" + html_lines(bytes.substr(bytes.size() - INLINE_TAIL));
        }
        out += "</pre>\n";
    }
    return out + "</div>\n";
}

std::string log_html(const Record& record, const std::string& id) {
    std::string out = "<h3>The log (" + std::to_string(record.log.size()) +
                      " lines)</h3>\n<div id=\"" + escape(id) + "-log\" class=\"log\"><ol>\n";
    // The ids count from 1, like the numbers the ordered list shows. Each entry is cut after 2000
    // bytes.
    for (size_t i = 0; i < record.log.size(); ++i) {
        out += "<li id=\"" + escape(id) + "-log-" + std::to_string(i + 1) + "\">" +
               seconds(record.log[i].ns) + " " + html_bytes(record.log[i].text, 2000) + "</li>\n";
    }
    return out + "</ol></div>\n";
}

// The card's regular files, by path relative to root, in name order.
std::vector<std::pair<std::string, std::string>> card_files(const std::string& root) {
    // The map gives the name order, since the directory walk itself promises none.
    std::map<std::string, std::string> files;
    std::error_code error;
    // An empty root means there is no card to read, and the page then has no files section.
    if (root.empty()) {
        return {};
    }
    // Uses the error_code forms so that a folder that cannot be read does not throw. An error
    // while stepping ends the walk, and the files gathered until then are kept.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        // is_regular_file follows links, so links need a test of their own to be left out. The
        // iterator does not descend into linked folders by default either.
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            std::string bytes;
            // A file that cannot be read is left out without failing the report.
            if (read_input_file(it->path().string(), bytes).empty()) {
                files[fs::relative(it->path(), root, error).string()] = bytes;
            }
        }
    }
    return {files.begin(), files.end()};
}

} // namespace

// The id serves as an element id, as a link target and as the stem of file names in the report's
// folder. No slash or dot survives, so it stays a single path component: "my app", "run" and
// "host" give "my-app-run-host". A non-ASCII character becomes one '-' per byte.
std::string section_id(const std::string& app, const std::string& scenario,
                       const std::string& build) {
    std::string id = app + "-" + scenario + "-" + build;
    for (char& c : id) {
        bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        c = keep ? c : '-';
    }
    return id;
}

std::string section_id(const Record& record) {
    return section_id(record.app, record.scenario, record.build);
}

// This line and the one from section_end enclose a section under the same id, so its extent can be
// found in the page's text.
std::string section_begin(const std::string& id) {
    return "<!-- section " + id + " -->\n";
}

std::string section_end(const std::string& id) {
    return "<!-- end of section " + id + " -->\n";
}

// Builds the section from the record alone, apart from the golden image that frames_html reads
// from disk. Names, messages and script text come from outside and pass through html_bytes or
// html_text before they enter the markup.
std::string section_html(const Record& record) {
    std::string id = section_id(record);
    bool passed = record.status == 0;
    std::string out = section_begin(id) + "<section id=\"" + escape(id) + "\" class=\"run " +
                      (passed ? "passed" : "failed") + "\">\n<h2>" + html_bytes(record.app, 200) +
                      " &middot; " + html_bytes(record.scenario, 200) + " &middot; " +
                      html_bytes(record.build, 20) + " &mdash; <span class=\"result " +
                      (passed ? "passed\">passed" : "failed\">failed") + "</span> (exit " +
                      std::to_string(record.status) + ", " + seconds(record.end_ns) +
                      " simulated)</h2>\n";
    // Any status but 0 counts as a failure and gets this block, even with an empty message.
    if (!passed) {
        out += "<div id=\"" + escape(id) + "-failure\" class=\"failure\"><p class=\"message\">" +
               html_text(record.message, 4000) + "</p>";
        if (record.failing_line > 0) {
            out += "<p>The failing line: " + std::to_string(record.failing_line) + " <code>" +
                   html_text(record.failing_script, 400) + "</code>";
            for (const Shot& shot : record.frames) {
                if (shot.failing) {
                    out += " &middot; <a href=\"#" + escape(frame_id(id, shot.line)) +
                           "\">the frame it looked at</a>";
                }
            }
            out += "</p>";
        }
        out += "</div>\n";
    }
    out += "<h3>Frames</h3>\n" + frames_html(record, id);
    out += "<h3>Timeline</h3>\n<div id=\"" + escape(id) + "-timeline\" class=\"scroll\">\n" +
           timeline_svg(record, id) + "</div>\n<p><a href=\"" + escape(id) +
           ".vcd\">The raw trace</a> (value-change dump: C0, C1, UART0_RX, UART0_TX)</p>\n";
    // Needs both a non-empty drawing and this one app; for other apps the drawing is made and
    // dropped.
    if (std::string duty = duty_svg(record); !duty.empty() && record.app == "vellano") {
        out += "<h3>Duty cycles</h3>\n<div id=\"" + escape(id) + "-duty\" class=\"scroll\">\n" +
               duty + "</div>\n";
    }
    out += files_html(record, id) + log_html(record, id);
    return out + "</section>\n" + section_end(id);
}

// The title is escaped here, while body has to be finished HTML. The policy blocks scripts and
// outside resources and allows images only as data: URIs, so a picture linked as a file would not
// show; this is why frames are embedded through png_data_uri. Ordinary links, such as those to the
// card's files, still work.
std::string page_html(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
           "data:; style-src 'unsafe-inline'\">\n<title>" +
           escape(title) + "</title>\n<style>" + STYLE + "</style></head>\n<body>\n<h1>" +
           escape(title) + "</h1>\n" + body + "</body></html>\n";
}

// Returns "" on success. The reason replace_file gives is replaced by a message that names the
// path.
std::string write_whole(const std::string& path, const std::string& text) {
    // A new file beside the page, renamed over it: whatever lies at its name (a link, a FIFO
    // planted in the folder) is replaced, never written through or waited on.
    if (replace_file(path, text).empty()) {
        return "";
    }
    return "cannot write the report '" + path + "'";
}

// Writes the card's copies and the trace first and index.html last, so a new page appears only
// once the files it links to are written. The first failed write ends the work with its message;
// files already written stay. The card is read into a copy of the record, so the caller's record
// does not change.
std::string write_page(const std::string& folder, const Record& given,
                       const std::string& card_root) {
    Record record = given;
    record.card = card_files(card_root);
    std::error_code error;
    // Makes only the last folder of the path; its parent has to exist. The error is not looked at
    // because the next test decides, and a folder that is already there is fine.
    fs::create_directory(folder, error);
    if (!fs::is_directory(folder, error)) {
        return "cannot make the report's folder '" + folder + "'";
    }
    std::string id = section_id(record);
    std::string copy = folder + "/" + id + ".card";
    // Clears the copy left by an earlier run with the same id, so that files no longer on the card
    // do not linger beside the new ones.
    fs::remove_all(copy, error);
    for (const auto& [path, bytes] : record.card) {
        fs::path target = fs::path(copy) / path;
        // Card paths may contain subfolders. If one cannot be made, the write that follows fails
        // and reports it.
        fs::create_directories(target.parent_path(), error);
        if (std::string failed = write_whole(target.string(), bytes); !failed.empty()) {
            return failed;
        }
    }
    // The name has to match the raw trace link in section_html: the section's id plus ".vcd".
    if (std::string failed = write_raw_trace(folder + "/" + id + ".vcd", record); !failed.empty()) {
        return failed;
    }
    std::string title = record.app + " " + record.scenario + " (" + record.build + ")";
    // shown() turns the title into plain ASCII first, since the escaping in page_html expects
    // valid UTF-8.
    return write_whole(folder + "/index.html", page_html(shown(title, 300), section_html(record)));
}

} // namespace sim::report
