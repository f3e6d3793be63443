// Fuzz target for the VCD reader: arbitrary bytes parsed as a dump, the pins mapped to the
// default names C1 and C0 or (by the first byte) to "a" and a full dotted name.
//
// A dump that parses must give each pin a trace whose times rise strictly, whose levels
// alternate and whose last time lies within the stated horizon; the same signal on both pins
// gives both the same trace. A dump that fails must give one line "v.vcd:N: problem" with N a
// line of the input (so lines are counted in order and never past the end), with nothing but
// printable ASCII in it and of bounded length, and must leave the caller's traces as they were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/gpio/vcd.h"

namespace sim::gpio {

// The reader names pins in its messages; the rest of the pins' code is not needed here.
const char* pin_name(int index) {
    return index == 0 ? "C0" : "C1";
}

} // namespace sim::gpio

namespace {

using sim::gpio::PinTraces;
using sim::gpio::Trace;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "vcd fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check_trace(const Trace& trace) {
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].ticks > sim::gpio::VCD_HORIZON_TICKS) {
            fail("a change past the horizon", std::to_string(trace[i].ticks));
        }
        if (i == 0) {
            continue;
        }
        if (trace[i].ticks <= trace[i - 1].ticks) {
            fail("trace times do not rise", std::to_string(trace[i].ticks));
        }
        if (trace[i].high == trace[i - 1].high) {
            fail("levels do not alternate", std::to_string(trace[i].ticks));
        }
    }
}

void check_error(const std::string& error, const std::string& text) {
    const std::string prefix = "v.vcd:";
    if (error.rfind(prefix, 0) != 0) {
        fail("error does not name the file", error);
    }
    size_t digits = prefix.size();
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9') {
        ++digits;
    }
    if (digits == prefix.size() || error.compare(digits, 2, ": ") != 0) {
        fail("error has no line number", error);
    }
    unsigned long line = std::strtoul(error.c_str() + prefix.size(), nullptr, 10);
    size_t lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (line < 1 || line > lines) {
        fail("error line is not a line of the input", error);
    }
    for (char c : error) {
        if (c < 0x20 || c > 0x7e) {
            fail("error holds a raw byte", error);
        }
    }
    // Quotes are cut and lists counted, so a message stays readable whatever the input.
    if (error.size() > 600) {
        fail("error is too long", error.substr(0, 200));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    bool named = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    sim::gpio::PinSignals signals =
        named ? sim::gpio::PinSignals{"top.b", "a"} : sim::gpio::PinSignals{"C0", "C1"};
    if ((data[0] & 2) != 0) {
        signals[0] = signals[1];
    }
    PinTraces traces;
    traces[0].push_back({7, true});
    std::string error = sim::gpio::vcd_parse(text, "v.vcd", signals, traces);
    if (!error.empty()) {
        check_error(error, text);
        if (traces[0].size() != 1 || traces[0][0].ticks != 7 || !traces[1].empty()) {
            fail("a failed parse changed the traces", error);
        }
        return 0;
    }
    check_trace(traces[0]);
    check_trace(traces[1]);
    if (signals[0] == signals[1] && traces[0] != traces[1]) {
        fail("one signal gave the pins different traces", text.substr(0, 200));
    }
    return 0;
}
