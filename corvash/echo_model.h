// Corvash's screen line model: the six-line terminal picture and the per-byte judgement of every
// received byte (control sequence skipped, character kept, or noise dropped).
//
// uart_echo_push_byte depends on nothing but the model, the byte and its one capture-file write,
// so that it can be tested and fuzzed on its own. The model's fields are plain; the view's model
// lock is what keeps the worker and the draw callback apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/furi.h"
#include "platform/storage.h"

constexpr uint8_t ECHO_LINES = 6;    // lines on the screen, and line elements in the model
constexpr uint8_t ECHO_COLUMNS = 21; // most characters one line holds

constexpr uint8_t ECHO_LF = 10;
constexpr uint8_t ECHO_CR = 13;
constexpr uint8_t ECHO_ESC = 27;
constexpr uint8_t ECHO_LEFT_BRACKET = 91; // '[': after ESC it opens a control sequence

// One screen line: 0 to ECHO_COLUMNS printable characters, never CR, LF or another byte.
struct EchoLine {
    FuriString* text;
};

// The view's model. lines[0] is the top line; line is the one being filled (cursor line).
struct EchoScreenModel {
    EchoLine* lines[ECHO_LINES];
    uint8_t line;      // 0 to 5; never decreases
    uint8_t prev_char; // the byte most recently pushed, whatever became of it
    bool in_escape;    // from the '[' after an ESC up to the next ASCII letter
};

static_assert(offsetof(EchoScreenModel, line) == ECHO_LINES * sizeof(void*));
static_assert(offsetof(EchoScreenModel, prev_char) == offsetof(EchoScreenModel, line) + 1);
static_assert(offsetof(EchoScreenModel, in_escape) == offsetof(EchoScreenModel, prev_char) + 1);
static_assert(sizeof(bool) == 1);

extern "C" {
// Feeds one received byte into the model; the caller holds the view's model lock. An accepted
// byte is written to the capture file (through write_to_file) before the lines change.
void uart_echo_push_byte(EchoScreenModel* model, uint8_t byte, File* file);
}
