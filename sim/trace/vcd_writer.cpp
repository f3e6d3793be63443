// VCD text. Identifier codes are single printable characters from '!' on, as the format's
// writers usually pick them; a time stamp is written only when the time moves on.
#include "sim/trace/vcd_writer.h"

#include <charconv>

namespace sim::trace {
namespace {

char code_of(size_t signal) {
    return static_cast<char>('!' + signal);
}

} // namespace

uint64_t frame_ns(uint32_t baud) {
    return 10ull * 1000000000ull / (baud == 0 ? 1u : baud);
}

std::vector<Level> uart_frame(uint8_t byte, uint64_t start_ns, uint32_t baud) {
    uint64_t rate = baud == 0 ? 1u : baud;
    std::vector<Level> levels;
    levels.reserve(10);
    for (uint64_t bit = 0; bit < 10; ++bit) {
        bool high = bit == 0 ? false : bit == 9 ? true : ((byte >> (bit - 1)) & 1u) != 0;
        // Each edge from the frame's start, so rounding does not add up along the frame.
        levels.push_back({start_ns + bit * 1000000000ull / rate, high});
    }
    return levels;
}

VcdWriter::VcdWriter(std::vector<std::string> names, std::vector<bool> initial)
    : names_(std::move(names)), levels_(std::move(initial)) {}

std::string VcdWriter::header() const {
    std::string out = "$date flipsim $end\n$version flipsim trace $end\n$timescale 1 ns $end\n"
                      "$scope module flipper $end\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        out += std::string("$var wire 1 ") + code_of(i) + " " + names_[i] + " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        out += std::string(levels_[i] ? "1" : "0") + code_of(i) + "\n";
    }
    out += "$end\n";
    return out;
}

void VcdWriter::append_stamp(std::string& out, uint64_t ns) {
    if (ns <= last_ns_) {
        return;
    }
    last_ns_ = ns;
    char text[24] = {'#'};
    char* end = std::to_chars(text + 1, text + sizeof text - 1, ns).ptr;
    *end++ = '\n';
    out.append(text, static_cast<size_t>(end - text));
}

void VcdWriter::append_change(std::string& out, size_t signal, bool level, uint64_t ns) {
    if (signal >= levels_.size() || levels_[signal] == level) {
        return;
    }
    levels_[signal] = level;
    append_stamp(out, ns);
    const char text[3] = {level ? '1' : '0', code_of(signal), '\n'};
    out.append(text, sizeof text);
}

std::string VcdWriter::change(size_t signal, bool level, uint64_t ns) {
    std::string out;
    append_change(out, signal, level, ns);
    return out;
}

std::string VcdWriter::end(uint64_t ns) {
    std::string out;
    append_stamp(out, ns);
    return out;
}

} // namespace sim::trace
