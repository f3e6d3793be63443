// What Corvash must make of a received stream, stated independently of its code, for the fault
// and load tests: the capture file (the stream less its ESC '[' ... letter sequences and every
// byte that is neither printable nor CR nor LF) and the six screen lines (the last six of a
// transcript that never scrolls). Also the screen read back from a frame's canvas calls, and a
// generator of mixed input: text, line ends, control sequences and noise.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

std::string capture_reference(std::string_view stream);

struct Screen {
    std::vector<std::string> lines; // six, top to bottom
    unsigned cursor = 0;            // the line the cursor box is drawn after
    bool operator==(const Screen&) const = default;
};

// For test failure messages: the six lines quoted, the cursor's line marked.
void PrintTo(const Screen& screen, std::ostream* out);

Screen screen_reference(std::string_view stream);

// The screen a Corvash frame shows, from control::frame_calls(): the six draw_str texts and
// the line whose text the cursor box follows. Lines are empty and cursor 99 when the calls are
// not such a frame.
Screen screen_from_frame(const std::vector<std::string>& calls);

// size bytes of what a serial device might send, the same for the same seed: words and long
// lines, CR/LF in every combination, colour and cursor sequences (some ended by a late letter
// only), ESC before other bytes, control bytes, DEL and bytes 128 to 255.
std::string mixed_stream(size_t size, uint64_t seed);

} // namespace harness
