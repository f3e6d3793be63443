// The per-byte rules of the screen line model: control sequences are skipped, printable bytes,
// CR and LF are written to the capture file and then shown, and every other byte is dropped.
// Lines wrap lazily after ECHO_COLUMNS characters, a run of line ends makes one break, and a
// break on the bottom line scrolls by rotating the six line elements (nothing is allocated).
#include "echo_model.h"

#include "capture_file.h"

namespace {

// Both tests are made on the unsigned byte, as wrapping subtractions.
bool is_ascii_letter(uint8_t c) {
    return static_cast<uint8_t>((c & 0xDFu) - 65u) <= 25u;
}

bool is_printable(uint8_t c) {
    return static_cast<uint8_t>(c - 32u) <= 94u;
}

bool is_line_end(uint8_t c) {
    return c == ECHO_CR || c == ECHO_LF;
}

// Moves the cursor to a fresh line: the next one down, or, on the bottom line, the top element
// emptied and rotated into the bottom slot.
void line_break(EchoScreenModel* model) {
    if (model->line < ECHO_LINES - 1) {
        model->line = static_cast<uint8_t>(model->line + 1);
        return;
    }
    EchoLine* top = model->lines[0];
    for (uint8_t i = 0; i + 1 < ECHO_LINES; ++i) {
        model->lines[i] = model->lines[i + 1];
    }
    furi_string_reset(top->text);
    model->lines[model->line] = top;
}

// The screen part of an accepted byte.
void show(EchoScreenModel* model, uint8_t c) {
    size_t length = furi_string_size(model->lines[model->line]->text);
    if (length < ECHO_COLUMNS) {
        if (is_line_end(c)) {
            if (is_line_end(model->prev_char)) {
                return;
            }
        } else {
            furi_string_push_back(model->lines[model->line]->text, static_cast<char>(c));
            return;
        }
    }
    line_break(model);
    if (!is_line_end(c)) {
        furi_string_push_back(model->lines[model->line]->text, static_cast<char>(c));
    }
}

// Everything but remembering the byte, which every path does afterwards.
void judge(EchoScreenModel* model, uint8_t c, File* file) {
    if (model->in_escape) {
        if (is_ascii_letter(c)) {
            model->in_escape = false;
        }
        return;
    }
    if (c == ECHO_LEFT_BRACKET && model->prev_char == ECHO_ESC) {
        model->in_escape = true;
        return;
    }
    if (!is_printable(c) && !is_line_end(c)) {
        return;
    }
    write_to_file(c, file);
    show(model, c);
}

} // namespace

extern "C" void uart_echo_push_byte(EchoScreenModel* model, uint8_t byte, File* file) {
    judge(model, byte, file);
    model->prev_char = byte;
}
