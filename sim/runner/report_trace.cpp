// The raw trace beside the HTML report (see report_trace.h). The four signals are merged in
// time order as they are written, a UART byte's ten levels made only when its turn comes, so
// that a saturated 60 s line never sits in memory as level changes.
#include "sim/runner/report_trace.h"

#include <algorithm>

#include "sim/host/output_file.h"
#include "sim/trace/vcd_writer.h"

namespace sim::report {
namespace {

// One signal's changes in time order, produced one at a time.
struct Source {
    const std::vector<Edge>* edges = nullptr; // a pin
    const std::vector<Byte>* bytes = nullptr; // a UART line
    size_t index = 0;
    std::vector<trace::Level> frame; // the current byte's levels
    size_t bit = 0;
    uint64_t free_ns = 0; // bytes overlapping on the record are laid end to end

    bool next(trace::Level& level) {
        if (edges != nullptr) {
            if (index >= edges->size()) {
                return false;
            }
            level = {(*edges)[index].ns, (*edges)[index].high};
            return true;
        }
        if (bit >= frame.size()) {
            if (index >= bytes->size()) {
                return false;
            }
            const Byte& byte = (*bytes)[index];
            uint32_t baud = byte.baud == 0 ? 115200 : byte.baud;
            uint64_t start = std::max(byte.ns, free_ns);
            free_ns = start + trace::frame_ns(baud);
            frame = trace::uart_frame(byte.value, start, baud);
            bit = 0;
        }
        level = frame[bit];
        return true;
    }
    void advance() {
        if (edges != nullptr) {
            ++index;
        } else if (++bit >= frame.size()) {
            ++index;
        }
    }
};

template <typename T> std::vector<T> by_time(std::vector<T> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.ns < b.ns; });
    return items;
}

} // namespace

std::string write_raw_trace(const std::string& path, const Record& record) {
    std::vector<Edge> c0 = by_time(record.pins[0]);
    std::vector<Edge> c1 = by_time(record.pins[1]);
    std::vector<Byte> rx = by_time(record.rx);
    std::vector<Byte> tx = by_time(record.tx);
    Source sources[4];
    sources[0].edges = &c0;
    sources[1].edges = &c1;
    sources[2].bytes = &rx;
    sources[3].bytes = &tx;
    trace::VcdWriter writer({"C0", "C1", "UART0_RX", "UART0_TX"}, {false, false, true, true});
    // Made new beside the trace and renamed over it, as the report's pages are.
    std::string failed = replace_file_by_pieces(path, [&](const PieceSink& sink) {
        std::string out = writer.header();
        uint64_t last = 0;
        while (true) {
            size_t best = 4;
            trace::Level best_level{};
            for (size_t i = 0; i < 4; ++i) {
                trace::Level level{};
                if (sources[i].next(level) && (best == 4 || level.ns < best_level.ns)) {
                    best = i;
                    best_level = level;
                }
            }
            if (best == 4) {
                break;
            }
            out += writer.change(best, best_level.high, best_level.ns);
            last = std::max(last, best_level.ns);
            sources[best].advance();
            if (out.size() > 1 << 16) {
                if (!sink(out)) {
                    return;
                }
                out.clear();
            }
        }
        out += writer.end(std::max(last, record.end_ns));
        sink(out);
    });
    if (!failed.empty()) {
        return "cannot write the report's trace '" + path + "'";
    }
    return "";
}

} // namespace sim::report
