// The screen line model, byte by byte: the picture and the capture file's bytes for each case
// of the model's rules (as a table), the rotation of line elements when the screen scrolls,
// and the model's invariants after every byte of random input.
//
// The model runs with the real firmware strings and writes through the real write_to_file to
// the simulated storage service, so the file bytes checked are the ones on the host's disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corvash/capture_file.h"
#include "corvash/echo_model.h"
#include "corvash/tests/support.h"
#include "sim/control.h"
#include "sim/device.h"
#include "sim/storage/control.h"

namespace {

using corvash_test::read_file;

// Feeds bytes one at a time into a zero-filled screen model and compares the resulting lines,
// cursor and parser state, and capture file with what is expected. The fixture gives the model its
// line elements and an open file, and remembers the element pointers so that tests can tell
// rotation from replacement. Tests send input through push, or byte by byte themselves, then look
// through lines and file_bytes. The table covers chosen sequences from a fresh model, while the
// random test carries one model through a long stream.
class Model : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = corvash_test::temp_dir();
        ASSERT_EQ(sim::control::boot({"--storage", dir_, "--log-level", "none"}), "");
        sim::set_app_name("corvash");
        file_ = open_file();
        for (EchoLine*& line : model_.lines) {
            line = new EchoLine{furi_string_alloc()};
        }
        // Taken before any byte arrives, so this is the original order, top line first.
        created_.assign(std::begin(model_.lines), std::end(model_.lines));
    }
    void TearDown() override {
        // Frees through the model's own array, so a pointer lost or duplicated by scrolling would
        // leak or be freed twice. Strings and file must be released before finish, whose list has
        // to be empty.
        for (EchoLine* line : model_.lines) {
            furi_string_free(line->text);
            delete line;
        }
        close_file(file_);
        EXPECT_TRUE(sim::control::finish().empty());
    }

    // Walks the string by its length, so a zero byte in the middle is pushed like the others.
    void push(const std::string& bytes) {
        for (char c : bytes) {
            uart_echo_push_byte(&model_, static_cast<uint8_t>(c), file_);
        }
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const EchoLine* line : model_.lines) {
            out.emplace_back(furi_string_get_cstr(line->text));
        }
        return out;
    }
    // Through the card, as `expect file` reads it: writes still held count.
    std::string file_bytes() const {
        sim::storage::write_pending();
        return read_file(dir_ + "/apps_data/corvash/corvash_data.csv");
    }

    std::string dir_;
    File* file_ = nullptr;
    EchoScreenModel model_{}; // zero-filled, as the platform hands it over
    std::vector<EchoLine*> created_;
};

// Numbers 1 to 94 give '!' to '~', then the run starts again: 95 is '!' and 127 is 'A'. A space
// never occurs, so a wrapped line can be checked by its number range.
std::string chars(size_t from, size_t to) { // printable characters numbered from 1
    std::string out;
    for (size_t i = from; i <= to; ++i) {
        out += static_cast<char>('!' + (i - 1) % 94);
    }
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines; // top first; missing lines are empty
    // Index of the line being written, from 0 at the top; it stays at 5 once the screen scrolls.
    uint8_t cursor;
    std::string file;
    bool in_escape = false;
};

// Kept as a separate string because a hex escape takes in following hex digits: "\x1bcx" would not
// be ESC, 'c', 'x'. It must stand above the table, which uses it while being initialised.
const std::string ESC = "\x1b";
const std::string L21 = chars(1, 21);

// A line end breaks only if the byte before it was not one, and dropped bytes count as that byte:
// in "\r\n\a\r\n" the BEL makes the second CR break again. A full line leaves the cursor in place
// until the next printable byte, so 21 characters and "\r\n" break once, while 127 = 6 * 21 + 1
// characters scroll once. In ESC "[2~xyz" the '~' does not end the sequence but 'x' does, leaving
// "yz".
const Case cases[] = {
    {"words_on_two_lines", "Hello\r\nWorld", {"Hello", "World"}, 1, "Hello\r\nWorld"},
    {"lone_cr_breaks", "abc\rdef", {"abc", "def"}, 1, "abc\rdef"},
    {"lone_lf_breaks", "abc\ndef", {"abc", "def"}, 1, "abc\ndef"},
    {"cr_lf_breaks_once", "abc\r\ndef", {"abc", "def"}, 1, "abc\r\ndef"},
    {"lf_cr_breaks_once", "abc\n\rdef", {"abc", "def"}, 1, "abc\n\rdef"},
    {"run_of_line_ends_breaks_once", "abc\r\n\r\ndef", {"abc", "def"}, 1, "abc\r\n\r\ndef"},
    {"three_lfs_break_once", "abc\n\n\ndef", {"abc", "def"}, 1, "abc\n\n\ndef"},
    {"dropped_byte_makes_second_end_count",
     "abc\r\n\a\r\ndef",
     {"abc", "", "def"},
     2,
     "abc\r\n\r\ndef"},
    {"sequence_makes_second_end_count",
     "abc\r\n" + ESC + "[0m\r\ndef",
     {"abc", "", "def"},
     2,
     "abc\r\n\r\ndef"},
    {"full_line_keeps_cursor", L21, {L21}, 0, L21},
    {"line_end_at_full_line_breaks_once", L21 + "\r\nB", {L21, "B"}, 1, L21 + "\r\nB"},
    {"lazy_wrap_of_22nd",
     chars(1, 22) + "\r\nB",
     {L21, chars(22, 22), "B"},
     2,
     chars(1, 22) + "\r\nB"},
    {"fifty_without_line_end",
     chars(1, 50),
     {chars(1, 21), chars(22, 42), chars(43, 50)},
     2,
     chars(1, 50)},
    {"colour_sequences_skipped",
     ESC + "[31mRed" + ESC + "[0m\r\nok",
     {"Red", "ok"},
     1,
     "Red\r\nok"},
    {"esc_without_bracket_dropped_alone", ESC + "cx", {"cx"}, 0, "cx"},
    {"brackets_outside_sequences_kept", "a[b]c", {"a[b]c"}, 0, "a[b]c"},
    {"only_a_letter_ends_a_sequence", ESC + "[2~xyz", {"yz"}, 0, "yz"},
    {"clear_screen_not_obeyed", ESC + "[2Jhi", {"hi"}, 0, "hi"},
    {"unfinished_sequence_stays_open", "ok" + ESC + "[1;32", {"ok"}, 0, "ok", true},
    {"unfinished_sequence_ends_in_next_read", ESC + "[1;32" + "5mZ", {"Z"}, 0, "Z"},
    {"line_ends_inside_sequence_skipped", "ab" + ESC + "[\r\nmc", {"abc"}, 0, "abc"},
    {"noise_dropped", std::string("caf\xc3\xa9!\x7f\x08\tX"), {"caf!X"}, 0, "caf!X"},
    {"file_gets_only_accepted_bytes",
     std::string("\x1b\x5b\x33\x32\x6d\x4f\x4b\x0d\x0a\x09\x41"),
     {"OK", "A"},
     1,
     "OK\r\nA"},
    {"never_written_bytes",
     [] {
         // The zero byte is built by count, as a plain literal would end at it.
         std::string s = std::string("\t\x7f", 2) + std::string(1, '\0') + ESC;
         // The counter is an int because a uint8_t could never pass 0xff and the loop would not
         // end.
         for (int b = 0x80; b <= 0xff; ++b) {
             s += static_cast<char>(b);
         }
         return s;
     }(),
     {},
     0,
     ""},
    {"seven_lines_scroll_once",
     "L1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7",
     {"L2", "L3", "L4", "L5", "L6", "L7"},
     5,
     "L1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7"},
    {"line_end_on_bottom_line_scrolls",
     "L1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7\r\n",
     {"L3", "L4", "L5", "L6", "L7", ""},
     5,
     "L1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7\r\n"},
    {"six_full_lines_and_one_more",
     chars(1, 127),
     {chars(22, 42), chars(43, 63), chars(64, 84), chars(85, 105), chars(106, 126),
      chars(127, 127)},
     5,
     chars(1, 127)},
    {"first_byte_lf_is_a_break", "\nabc", {"", "abc"}, 1, "\nabc"},
    {"first_bytes_cr_lf_are_one_break", "\r\nabc", {"", "abc"}, 1, "\r\nabc"},
    {"first_bracket_is_printable", "[x", {"[x"}, 0, "[x"},
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only GetParam, since Model already derives from Test. Each row runs with
// its own set-up, so no model state or file content carries over.
class ModelCases : public Model, public ::testing::WithParamInterface<Case> {};

TEST_P(ModelCases, PictureAndFile) {
    const Case& c = GetParam();
    push(c.input);
    std::vector<std::string> expected = c.lines;
    // Pads the rows' shorter lists with empty strings up to the screen's height.
    expected.resize(ECHO_LINES);
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(model_.line, c.cursor);
    EXPECT_EQ(model_.in_escape, c.in_escape);
    // The last byte is remembered even when it is dropped or lies inside a sequence. The cast
    // makes 0xff compare as 255, not as -1 where char is signed.
    EXPECT_EQ(model_.prev_char, c.input.empty() ? 0 : static_cast<uint8_t>(c.input.back()));
    EXPECT_EQ(file_bytes(), c.file);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ModelCases, ::testing::ValuesIn(cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Model, ScrollRotatesTheElementsWithoutNewOnes) {
    EchoLine* first = model_.lines[0];
    push("L1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7");
    // The seventh line reuses the element that was at the top, now emptied and refilled at the
    // bottom.
    EXPECT_EQ(model_.lines[5], first);
    EXPECT_STREQ(furi_string_get_cstr(first->text), "L7");
    std::vector<EchoLine*> now(std::begin(model_.lines), std::end(model_.lines));
    // Sorting both lists removes the order, so equality means the same six pointers, none missing
    // or repeated.
    std::sort(now.begin(), now.end());
    std::sort(created_.begin(), created_.end());
    EXPECT_EQ(now, created_);
    // Still the six strings made at set-up: scrolling makes and drops none.
    std::vector<std::string> held = sim::control::audit_now();
    EXPECT_EQ(std::count_if(held.begin(), held.end(),
                            [](const std::string& l) { return l.rfind("string:", 0) == 0; }),
              ECHO_LINES);
}

// The rules' invariants hold after every byte, whatever arrives.
TEST_F(Model, InvariantsHoldForRandomInput) {
    // The fixed seed gives the same byte sequence on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    // Weighted towards the bytes the rules treat specially.
    const std::string special = "\r\n\x1b[m~;0A\a\x7f";
    std::vector<EchoLine*> sorted_created = created_;
    std::sort(sorted_created.begin(), sorted_created.end());
    uint8_t last_line = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t pick = random() % 4;
        // A quarter of the bytes are arbitrary, a quarter come from the special list, and half are
        // printable, from 32 to 32 + 94 = 126.
        uint8_t byte = pick == 0   ? static_cast<uint8_t>(random() % 256)
                       : pick == 1 ? static_cast<uint8_t>(special[random() % special.size()])
                                   : static_cast<uint8_t>(32 + random() % 95);
        uart_echo_push_byte(&model_, byte, file_);
        ASSERT_LE(model_.line, 5);
        // Scrolling moves the lines and not the cursor, so the cursor can never go back up.
        ASSERT_GE(model_.line, last_line);
        last_line = model_.line;
        for (uint8_t l = 0; l < ECHO_LINES; ++l) {
            std::string text = furi_string_get_cstr(model_.lines[l]->text);
            ASSERT_LE(text.size(), ECHO_COLUMNS);
            for (char ch : text) {
                // With a signed char, bytes from 0x80 are negative and fail the lower bound; with
                // an unsigned one they fail the upper.
                ASSERT_TRUE(ch >= 32 && ch <= 126) << "byte " << int(ch) << " on line " << int(l);
            }
            if (l > model_.line) {
                ASSERT_EQ(text, "") << "below the cursor line " << int(l);
            }
        }
        // A line end inside a sequence is skipped and leaves the sequence open, so the cursor line
        // may still hold text, as "ab" does after "ab" ESC "[\r". Outside one, the byte either
        // breaks or follows another line end, and the cursor line is empty both ways.
        if (!model_.in_escape && (byte == '\r' || byte == '\n')) {
            ASSERT_EQ(furi_string_size(model_.lines[model_.line]->text), 0u);
        }
        std::vector<EchoLine*> now(std::begin(model_.lines), std::end(model_.lines));
        std::sort(now.begin(), now.end());
        ASSERT_EQ(now, sorted_created);
    }
}

} // namespace
