// Timeline and duty-cycle drawings for the HTML report (see report_timeline.h). Every row is
// drawn per pixel column: a column where a signal changes more than once becomes part of a
// filled band, so a 60 s run of a 100 Hz signal or a saturated UART line stays a few thousand
// elements.
#include "sim/runner/report_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/runner/report_html.h"

namespace sim::report {
namespace {

constexpr double GUTTER = 90;       // the row names' column
constexpr double CHAR_PX = 6.1;     // a character of the 10 px monospace labels
constexpr size_t TITLE_BYTES = 512; // what a label's tooltip quotes at most
// Added to the timeline's width but not to the plot's columns, so signals stop at the run's end
// while a label that starts there can still be read.
constexpr double LABEL_ROOM = 300;  // past the run's end, for the last labels

struct Scale {
    double px_per_ns = 0;
    int columns = 0; // the plot's width in pixels
    uint64_t end_ns = 0;

    // Gives a position in the drawing, the names' column included, whereas ns_at takes a column
    // counted from the plot's left edge. Converting back therefore means taking GUTTER off first.
    double x(uint64_t ns) const { return GUTTER + static_cast<double>(ns) * px_per_ns; }
    uint64_t ns_at(double column) const {
        return static_cast<uint64_t>(std::max(0.0, column) / px_per_ns);
    }
};

Scale scale_for(const Record& record) {
    // The floor of 1 ms keeps the divisions here and in axis away from zero when a run ended at
    // once.
    uint64_t end = std::max<uint64_t>(record.end_ns, 1'000'000);
    double ms = static_cast<double>(end) / 1e6;
    // About 1600 pixels for the run, never more than 25 a millisecond nor fewer than 0.1.
    double px_per_ms = std::clamp(1600.0 / ms, 0.1, 25.0);
    Scale s;
    s.px_per_ns = px_per_ms / 1e6;
    // The extra column holds the end time itself. A 10 ms run is held to 25 pixels a millisecond
    // and gets 251 columns; a 60 s run is held to 0.1 and gets 6001.
    s.columns = static_cast<int>(std::ceil(ms * px_per_ms)) + 1;
    s.end_ns = end;
    return s;
}

std::string num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string row_name(double y, const std::string& name) {
    return "<text class=\"row\" x=\"4\" y=\"" + num(y) + "\">" + escape(name) + "</text>\n";
}

// A one-bit signal from its changes (in time order) between y_low and y_high.
std::string level_row(const Scale& s, const std::vector<Edge>& edges, bool initial, double top,
                      double height) {
    double y_high = top;
    double y_low = top + height;
    // The row starts at `initial` and holds it until the first edge that differs.
    bool level = initial;
    std::string path = "M" + num(GUTTER) + " " + num(level ? y_high : y_low);
    std::string bands;
    size_t next = 0;
    int busy_from = -1;
    // Ends an open band just before `column` and lifts the pen: the path goes on with a new "M" at
    // the level the signal has now, so no line is drawn through the band.
    auto close_band = [&](int column) {
        if (busy_from >= 0) {
            bands += "<rect class=\"busy\" x=\"" + num(GUTTER + busy_from) + "\" y=\"" +
                     num(y_high) + "\" width=\"" + num(column - busy_from) + "\" height=\"" +
                     num(height) + "\"/>";
            path += " M" + num(GUTTER + column) + " " + num(level ? y_high : y_low);
            busy_from = -1;
        }
    };
    for (int column = 0; column < s.columns && next < edges.size(); ++column) {
        // `next` moves on through the edges and never back, so each edge falls into one column;
        // this relies on the edges being in time order.
        uint64_t until = s.ns_at(column + 1);
        size_t changes = 0;
        while (next < edges.size() && edges[next].ns < until) {
            // An edge that repeats the current level is not a change. At 0.1 pixels a millisecond
            // a column spans 10 ms, so a 100 Hz square wave changes twice in it and is drawn as a
            // band.
            changes += edges[next].high != level;
            level = edges[next].high;
            ++next;
        }
        if (changes == 0) {
            close_band(column);
            continue;
        }
        // A lone change is drawn as a true step. Next to an open band it extends the band instead,
        // which avoids slivers of line between busy columns.
        if (changes == 1 && busy_from < 0) {
            path += " H" + num(GUTTER + column) + " V" + num(level ? y_high : y_low);
            continue;
        }
        if (busy_from < 0) {
            // The line is brought up to the band's left edge at the level it had before, since "H"
            // leaves the height alone.
            path += " H" + num(GUTTER + column);
            busy_from = column;
        }
    }
    close_band(s.columns);
    path += " H" + num(GUTTER + s.columns);
    return bands + "<path class=\"level\" d=\"" + path + "\"/>\n";
}

// UART 0's line: idle high, a band where frames are on the wire.
std::string uart_row(const Scale& s, const std::vector<Byte>& bytes, double top, double height) {
    std::string out;
    // Negative means no band is open; real positions start at GUTTER, so the two cannot be
    // confused.
    double from = -1;
    double to = -1;
    for (const Byte& byte : bytes) {
        double a = std::floor(s.x(byte.ns));
        // Ten bits make a frame: start, eight data and stop. At 115200 baud that is 86805 ns. A
        // baud of 0 skips the division and the byte is drawn one pixel wide.
        uint64_t frame_ns = byte.baud == 0 ? 0 : 10'000'000'000ull / byte.baud;
        double b = std::max(a + 1, std::ceil(s.x(byte.ns + frame_ns)));
        // Bands that touch or overlap are joined, so back-to-back bytes become one rectangle. The
        // bytes must be in time order, as a band already written is not reopened.
        if (from >= 0 && a <= to) {
            to = std::max(to, b);
            continue;
        }
        if (from >= 0) {
            out += "<rect class=\"busy\" x=\"" + num(from) + "\" y=\"" + num(top) + "\" width=\"" +
                   num(to - from) + "\" height=\"" + num(height) + "\"/>";
        }
        from = a;
        to = b;
    }
    // The loop writes a band when the next one starts, so the last is still pending here.
    if (from >= 0) {
        out += "<rect class=\"busy\" x=\"" + num(from) + "\" y=\"" + num(top) + "\" width=\"" +
               num(to - from) + "\" height=\"" + num(height) + "\"/>";
    }
    return out + "<path class=\"level\" d=\"M" + num(GUTTER) + " " + num(top) + " H" +
           num(GUTTER + s.columns) + "\"/>\n";
}

// The bytes as text under their line: bytes closer than a character make one burst, written
// from its first byte's time for as long as it has room before the next.
std::string uart_text(const Scale& s, const std::vector<Byte>& bytes, double y, const char* kind) {
    std::vector<std::pair<double, std::string>> bursts;
    double last = -1e9;
    for (const Byte& byte : bytes) {
        double x = s.x(byte.ns);
        // The distance runs from the start of one byte to the start of the next, not to the first
        // of the burst, so a long steady stream stays one burst however wide it grows.
        if (bursts.empty() || x - last > CHAR_PX) {
            bursts.push_back({x, ""});
        }
        if (bursts.back().second.size() < 65536) {
            bursts.back().second += static_cast<char>(byte.value);
        }
        last = x;
    }
    std::string out;
    for (size_t i = 0; i < bursts.size(); ++i) {
        double x = bursts[i].first;
        // The last burst has no neighbour to stop it and gets room for 120 characters.
        double room = (i + 1 < bursts.size() ? bursts[i + 1].first : x + 120 * CHAR_PX) - x;
        auto chars = static_cast<size_t>(std::max(1.0, std::floor(room / CHAR_PX)));
        std::string text = shown(bursts[i].second, 65536);
        if (text.size() > chars) {
            // The "~" takes the place of the last character that fits: 40 pixels hold 6
            // characters, so a longer text shows 5 and the "~". With room for one, its first
            // character stands without the mark.
            text = text.substr(0, chars > 1 ? chars - 1 : 1) + (chars > 1 ? "~" : "");
        }
        out += "<text class=\"bytes " + std::string(kind) + "\" x=\"" + num(x) + "\" y=\"" +
               num(y) + "\"><title>" + html_bytes(bursts[i].second, TITLE_BYTES) + "</title>" +
               escape(text) + "</text>";
    }
    return out + "\n";
}

// Marks with labels in lanes: each label takes the first lane free at its time; one that finds
// none is a tick with its text as a tooltip.
std::string lanes(const Scale& s, const std::vector<Mark>& marks, double top, size_t count,
                  const char* kind, int failing_line) {
    // Script lines are already in the script's notation; the rest are the device's bytes.
    bool notation = std::string(kind) == "script";
    auto as_html = [&](const std::string& text, size_t max) {
        return notation ? html_text(text, max) : html_bytes(text, max);
    };
    // Holds for each lane the position where its last label ends. Marks must come in time order,
    // because a lane is tested against that one position.
    std::vector<double> free_from(count, 0);
    std::string out;
    for (const Mark& mark : marks) {
        double x = s.x(mark.ns);
        std::string label = mark.line > 0 ? std::to_string(mark.line) + " " + mark.text : mark.text;
        std::string text = notation ? label.substr(0, 60) : shown(label, 60);
        // Keys and log pass 0 as failing_line, which matches nothing; without that test, marks
        // that have no script line would all match it.
        bool failing = failing_line > 0 && mark.line == failing_line;
        std::string cls = std::string(kind) + (failing ? " failing" : "");
        out += "<line class=\"tick " + cls + "\" x1=\"" + num(x) + "\" x2=\"" + num(x) +
               "\" y1=\"" + num(top) + "\" y2=\"" + num(top + 14.0 * static_cast<double>(count)) +
               "\"/>";
        size_t lane = 0;
        while (lane < count && free_from[lane] > x) {
            ++lane;
        }
        std::string title =
            "<title>" + seconds(mark.ns) + " " + as_html(label, TITLE_BYTES) + "</title>";
        if (lane == count) {
            out += "<circle class=\"" + cls + "\" cx=\"" + num(x) + "\" cy=\"" + num(top + 2) +
                   "\" r=\"2\">" + title + "</circle>";
            continue;
        }
        // Three pixels from tick to text, the text, then a gap of four: a 10-character label at x
        // 100 keeps its lane until 168, and a mark before that tries the next lane.
        free_from[lane] = x + 3 + CHAR_PX * static_cast<double>(text.size()) + 4;
        out += "<text class=\"" + cls + "\" x=\"" + num(x + 3) + "\" y=\"" +
               num(top + 10 + 14.0 * static_cast<double>(lane)) + "\">" + title +
               (notation ? html_text(text, 60) : escape(text)) + "</text>";
    }
    return out + "\n";
}

std::string axis(const Scale& s, double y) {
    // A step of 1, 2 or 5 times a power of ten milliseconds, at least 80 pixels apart.
    double ms_per_px = 1 / (s.px_per_ns * 1e6);
    // The milliseconds that 80 pixels cover. For a 60 s run that is 800: the power of ten below is
    // 100, the factors 1, 2 and 5 fall short, and 10 gives a step of 1000 ms, 100 pixels wide.
    double want = 80 * ms_per_px;
    double step = std::pow(10, std::floor(std::log10(want)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (step * m >= want) {
            step *= m;
            break;
        }
    }
    std::string out;
    double end_ms = static_cast<double>(s.end_ns) / 1e6;
    for (double ms = 0; ms <= end_ms; ms += step) {
        double x = s.x(static_cast<uint64_t>(ms * 1e6));
        char label[32];
        std::snprintf(label, sizeof label, step >= 1000 ? "%.0f s" : "%.3g s", ms / 1000);
        out += "<line class=\"grid\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" +
               num(y + 4) + "\" y2=\"100%\"/><text class=\"axis\" x=\"" + num(x + 2) + "\" y=\"" +
               num(y) + "\">" + label + "</text>";
    }
    return out + "\n";
}

// Records are not sure to be in time order: on_sent stamps the later bytes of a burst ahead of the
// clock. Sorting is stable so that edges with the same time keep their recorded order and the last
// one still sets the level. The copy leaves the record as it was.
template <typename T> std::vector<T> by_time(std::vector<T> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.ns < b.ns; });
    return items;
}

} // namespace

std::string frame_id(const std::string& id, int line) {
    return id + (line == 0 ? "-frame-last" : "-frame-line-" + std::to_string(line));
}

std::string timeline_svg(const Record& record, const std::string& id) {
    Scale s = scale_for(record);
    // Row positions below are fixed by hand. A lane is 14 pixels high, so three log lanes from 158
    // end at 200 and four script lanes from 204 end at 260, just above the frames at 264. Adding a
    // lane means moving the rows under it and this height.
    const double height = 300;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" width=\"" +
                      num(GUTTER + s.columns + LABEL_ROOM) + "\" height=\"" + num(height) + "\">\n";
    svg += axis(s, 12);
    // Both pins are taken as low until their first recorded edge.
    svg += row_name(36, "C1 (X)") + level_row(s, by_time(record.pins[1]), false, 24, 14);
    svg += row_name(60, "C0 (Y)") + level_row(s, by_time(record.pins[0]), false, 48, 14);
    std::vector<Byte> rx = by_time(record.rx);
    std::vector<Byte> tx = by_time(record.tx);
    svg += row_name(82, "UART0 RX") + uart_row(s, rx, 72, 12) + uart_text(s, rx, 96, "rx");
    svg += row_name(116, "UART0 TX") + uart_row(s, tx, 106, 12) + uart_text(s, tx, 130, "tx");
    svg += row_name(150, "keys") + lanes(s, by_time(record.keys), 140, 1, "key", 0);
    svg += row_name(168, "log") + lanes(s, by_time(record.log), 158, 3, "log", 0);
    svg += row_name(214, "script") +
           lanes(s, by_time(record.lines), 204, 4, "script", record.failing_line);
    svg += row_name(274, "frames");
    for (const Shot& shot : record.frames) {
        double x = s.x(shot.ns);
        svg +=
            "<a href=\"#" + escape(frame_id(id, shot.line)) + "\"><rect class=\"shot" +
            (shot.failing ? " failing" : "") + "\" x=\"" + num(x - 3) +
            "\" y=\"264\" width=\"6\" height=\"14\"><title>" + seconds(shot.ns) + " " +
            (shot.line == 0 ? std::string("the last frame") : "line " + std::to_string(shot.line)) +
            "</title></rect></a>";
    }
    return svg + "\n</svg>\n";
}

// Duty is measured over whole periods, from one rise to the next, and averaged per pixel column.
// Returns "" when neither pin completed a period, as with a signal held at one level.
std::string duty_svg(const Record& record) {
    Scale s = scale_for(record);
    const double top = 10;
    const double height = 100;
    std::string lines;
    const char* names[] = {"C0 (Y)", "C1 (X)"};
    bool any = false;
    // Later shapes are painted over earlier ones, so C0's curve lies on top of C1's where they
    // meet.
    for (int pin : {1, 0}) {
        std::vector<Edge> edges = by_time(record.pins[pin]);
        // Per pixel column: the sum and count of the periods ending there.
        std::vector<double> sum(static_cast<size_t>(s.columns) + 1, 0);
        std::vector<int> count(sum.size(), 0);
        uint64_t rise = 0;
        uint64_t fall = 0;
        bool have_rise = false;
        bool have_fall = false;
        bool level = false;
        for (const Edge& edge : edges) {
            if (edge.high == level) {
                continue;
            }
            level = edge.high;
            if (!edge.high) {
                fall = edge.ns;
                // A fall counts once a rise came before it, so a recording that starts in the
                // middle of a pulse does not yield a false period.
                have_fall = have_rise;
                continue;
            }
            // Requiring a later time than the last rise keeps the division below from being by
            // zero.
            if (have_rise && have_fall && edge.ns > rise) {
                // Rise at 0, fall at 2.5 ms and rise at 10 ms give 25 %, which is drawn at y 85.
                double duty =
                    100.0 * static_cast<double>(fall - rise) / static_cast<double>(edge.ns - rise);
                // The clamp can return s.columns itself, which is why the vectors have one element
                // more than there are columns.
                auto column = static_cast<size_t>(
                    std::clamp(s.x(edge.ns) - GUTTER, 0.0, static_cast<double>(s.columns)));
                sum[column] += duty;
                count[column] += 1;
            }
            // The rise that closes a period also opens the next one.
            rise = edge.ns;
            have_rise = true;
            have_fall = false;
        }
        std::string points;
        for (size_t c = 0; c < sum.size(); ++c) {
            // Columns where no period ended are left out, so the curve runs straight across them
            // instead of dropping to zero.
            if (count[c] > 0) {
                double duty = sum[c] / count[c];
                points += num(GUTTER + static_cast<double>(c)) + "," +
                          num(top + height * (1 - duty / 100)) + " ";
            }
        }
        if (!points.empty()) {
            any = true;
            lines += "<polyline class=\"duty pin" + std::to_string(pin) + "\" points=\"" + points +
                     "\"><title>" + names[pin] + "</title></polyline>\n";
        }
    }
    if (!any) {
        return "";
    }
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"duty\" width=\"" +
                      num(GUTTER + s.columns + 10) + "\" height=\"" + num(top + height + 20) +
                      "\">\n";
    for (int percent : {0, 25, 50, 75, 100}) {
        double y = top + height * (1 - percent / 100.0);
        svg += "<line class=\"grid\" x1=\"" + num(GUTTER) + "\" x2=\"" + num(GUTTER + s.columns) +
               "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
               "\"/><text class=\"axis\" x=\"50\" y=\"" + num(y + 3) + "\">" +
               std::to_string(percent) + " %</text>";
    }
    svg += "<text class=\"row pin1\" x=\"4\" y=\"" + num(top + height + 16) +
           "\">C1 (X)</text><text class=\"row pin0\" x=\"60\" y=\"" + num(top + height + 16) +
           "\">C0 (Y)</text>\n";
    // The curves go in after the grid, so they are painted over it.
    return svg + lines + "</svg>\n";
}

} // namespace sim::report
