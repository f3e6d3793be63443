// Fuzz target for Corvash's screen line model: arbitrary bytes, cut into arbitrary chunks as the
// worker would take them from the receive buffer, fed to uart_echo_push_byte.
//
// After every chunk (the moments when nobody holds the model lock) it checks the model's
// invariants, and it compares the capture file and the six lines with a reference written here
// from the rules' plain statement: the file is the stream less its ESC '[' ... letter sequences
// and every byte that is neither printable nor CR nor LF; the screen is the last six lines of a
// transcript that never scrolls. Input layout: byte 0 seeds the chunk lengths (1 to RX_CHUNK),
// the rest is the received stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvash/capture_file.h"
#include "corvash/echo_model.h"
#include "fuzz/fake_firmware.h"

namespace {

constexpr size_t CHUNK_MAX = 64; // the worker's RX_CHUNK
constexpr uint8_t LF = 10;
constexpr uint8_t CR = 13;
constexpr uint8_t ESC = 27;

bool printable(uint8_t c) {
    return c >= 32 && c <= 126;
}
bool line_end(uint8_t c) {
    return c == CR || c == LF;
}
bool letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What the rules make of each byte, found by looking ahead for ESC '[' rather than by the
// model's state machine.
struct Reference {
    std::vector<bool> accepted;      // byte i reaches the file
    std::vector<bool> escape_after;  // a control sequence is open after byte i
    std::vector<size_t> file_length; // accepted bytes among bytes 0..i
    std::string file;                // every accepted byte, in order
};

Reference judge_stream(const uint8_t* s, size_t n) {
    Reference ref;
    ref.accepted.assign(n, false);
    ref.escape_after.assign(n, false);
    size_t i = 0;
    while (i < n) {
        if (s[i] == ESC && i + 1 < n && s[i + 1] == '[') {
            size_t j = i + 1;
            while (j < n && !(j > i + 1 && letter(s[j]))) {
                ref.escape_after[j] = true;
                ++j;
            }
            i = j + 1; // past the closing letter (or the end)
            continue;
        }
        ref.accepted[i] = printable(s[i]) || line_end(s[i]);
        ++i;
    }
    ref.file_length.resize(n);
    for (size_t k = 0; k < n; ++k) {
        if (ref.accepted[k]) {
            ref.file.push_back(static_cast<char>(s[k]));
        }
        ref.file_length[k] = ref.file.size();
    }
    return ref;
}

// Every line the stream has started, oldest first; the screen is its last six.
class Transcript {
  public:
    // Byte i of the stream was accepted; prev is byte i-1 (0 before the first byte).
    void take(uint8_t c, uint8_t prev) {
        if (lines_.back().size() == ECHO_COLUMNS) {
            lines_.emplace_back();
        } else if (line_end(c)) {
            if (!line_end(prev)) {
                lines_.emplace_back();
            }
            return;
        }
        if (printable(c)) {
            lines_.back().push_back(static_cast<char>(c));
        }
    }

    size_t first_shown() const {
        return lines_.size() > ECHO_LINES ? lines_.size() - ECHO_LINES : 0;
    }
    size_t cursor() const { return lines_.size() - 1 - first_shown(); }
    std::string_view shown(size_t slot) const {
        size_t index = first_shown() + slot;
        return index < lines_.size() ? std::string_view(lines_[index]) : std::string_view();
    }

  private:
    std::vector<std::string> lines_{std::string()};
};

// The capture file as write_to_file sees it; its address is the File handle the model is given.
struct Sink {
    std::string bytes;
    const EchoScreenModel* model = nullptr;
    // The cursor line and its length before the byte being pushed: the file must come first.
    uint8_t line_before = 0;
    size_t length_before = 0;
    size_t writes_this_byte = 0;
};

File* as_file(Sink* sink) {
    return reinterpret_cast<File*>(sink);
}

std::string_view text_of(const EchoLine* line) {
    return std::string_view(furi_string_get_cstr(line->text), furi_string_size(line->text));
}

void check_model(const EchoScreenModel& model, const std::array<EchoLine*, ECHO_LINES>& created,
                 uint8_t last_line, uint8_t last_byte) {
    if (model.line >= ECHO_LINES) {
        fuzz::fail("line index out of 0..5");
    }
    if (model.line < last_line) {
        fuzz::fail("line index decreased");
    }
    std::array<EchoLine*, ECHO_LINES> now{};
    std::copy(std::begin(model.lines), std::end(model.lines), now.begin());
    std::array<EchoLine*, ECHO_LINES> originals = created;
    std::sort(now.begin(), now.end());
    std::sort(originals.begin(), originals.end());
    if (now != originals) {
        fuzz::fail("line elements are not a permutation of the six created");
    }
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        std::string_view text = text_of(model.lines[i]);
        if (text.size() > ECHO_COLUMNS) {
            fuzz::fail("a line holds more than 21 characters");
        }
        if (!std::all_of(text.begin(), text.end(),
                         [](char c) { return printable(static_cast<uint8_t>(c)); })) {
            fuzz::fail("a line holds a non-printable byte");
        }
        if (i > model.line && !text.empty()) {
            fuzz::fail("a line below the cursor line is not empty");
        }
    }
    if (!model.in_escape && line_end(model.prev_char) &&
        !text_of(model.lines[model.line]).empty()) {
        fuzz::fail("cursor line not empty right after a line end");
    }
    if (model.prev_char != last_byte) {
        fuzz::fail("prev_char is not the last byte pushed");
    }
}

uint32_t next_random(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

} // namespace

extern "C" int32_t write_to_file(uint8_t byte, File* file) {
    Sink* sink = reinterpret_cast<Sink*>(file);
    const EchoScreenModel* model = sink->model;
    if (model->line != sink->line_before ||
        furi_string_size(model->lines[model->line]->text) != sink->length_before) {
        fuzz::fail("the screen changed before the byte was written to the file");
    }
    if (++sink->writes_this_byte > 1) {
        fuzz::fail("more than one file write for one byte");
    }
    sink->bytes.push_back(static_cast<char>(byte));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint32_t chunk_state = 0x9E3779B9u ^ (uint32_t{data[0]} * 0x01000193u);
    const uint8_t* stream = data + 1;
    size_t length = size - 1;
    Reference ref = judge_stream(stream, length);

    // The application's set-up: six empty lines in creation order, the rest zero-filled.
    EchoScreenModel model{};
    std::array<EchoLine, ECHO_LINES> elements{};
    std::array<EchoLine*, ECHO_LINES> created{};
    for (uint8_t i = 0; i < ECHO_LINES; ++i) {
        elements[i].text = furi_string_alloc();
        created[i] = &elements[i];
        model.lines[i] = &elements[i];
    }
    Sink sink;
    sink.model = &model;
    Transcript transcript;
    uint64_t allocations = fuzz::string_allocations();
    uint64_t frees = fuzz::string_frees();

    size_t at = 0;
    size_t file_checked = 0;
    while (at < length) {
        size_t chunk = 1 + next_random(&chunk_state) % CHUNK_MAX;
        size_t end = std::min(length, at + chunk);
        uint8_t line_at_start = model.line;
        for (size_t i = at; i < end; ++i) {
            sink.line_before = model.line;
            sink.length_before = furi_string_size(model.lines[model.line]->text);
            sink.writes_this_byte = 0;
            uart_echo_push_byte(&model, stream[i], as_file(&sink));
            if (ref.accepted[i]) {
                transcript.take(stream[i], i == 0 ? 0 : stream[i - 1]);
            }
        }
        check_model(model, created, line_at_start, stream[end - 1]);
        if (fuzz::string_allocations() != allocations || fuzz::string_frees() != frees) {
            fuzz::fail("a line text was allocated or freed while taking bytes");
        }
        // Earlier chunks' bytes were compared already; only this chunk's are new.
        if (sink.bytes.size() != ref.file_length[end - 1] ||
            sink.bytes.compare(file_checked, std::string::npos, ref.file, file_checked,
                               sink.bytes.size() - file_checked) != 0) {
            fuzz::fail("capture file differs from the stream less control sequences and noise");
        }
        file_checked = sink.bytes.size();
        if (model.in_escape != ref.escape_after[end - 1]) {
            fuzz::fail("in_escape differs from the open control sequence of the stream");
        }
        if (model.line != transcript.cursor()) {
            fuzz::fail("cursor line differs from the reference screen");
        }
        for (uint8_t slot = 0; slot < ECHO_LINES; ++slot) {
            if (text_of(model.lines[slot]) != transcript.shown(slot)) {
                fuzz::fail("a screen line differs from the reference screen");
            }
        }
        at = end;
    }

    for (EchoLine& element : elements) {
        furi_string_free(element.text);
    }
    return 0;
}
