// What one headless run showed, kept for comparing two builds of the same app (flipsim compare,
// flipsim test --both): the frames the script looked at, the bytes the app sent on UART 0, the
// log lines, the audit and the exit status. --transcript FILE writes it at the end of the run.
//
// The file is lines in the script language's notation, so it reads back with the tokenizer:
//   frame <number> <script line>, then one quoted call a line, then end
//   uart "<bytes>"   log "<line>"   leak "<what>"   status <N>
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TranscriptFrame {
    uint32_t number = 0;
    int line = 0; // the script line that looked at it; 0 for the last frame of the run
    std::vector<std::string> calls;
};

struct Transcript {
    std::vector<TranscriptFrame> frames;
    std::string uart; // what the app sent (furi_hal_uart_tx), not the console's time-stamped lines
    std::vector<std::string> log;
    std::vector<std::string> leaks;
    int status = 0;
};

// True for a line that looks at the screen: frame, screen, screenshot and the expectations of
// the screen, pixels and screenshots (not those of UART bytes, the log or files, which say
// nothing of what the screen showed at that moment).
bool looks_at_screen(const std::vector<std::string>& words);

// Starts hearing what the transcript keeps of the device's bus (the app's UART bytes, the log),
// afresh: the session calls it as it boots a run that writes one.
void transcript_begin();
// Keeps the last frame as the one script line `line` looked at (0: the run's last frame).
void transcript_note_frame(int line);
// Writes the run's transcript (the frames noted, UART, log, audit) to path when one was asked
// for (path not empty). Returns "" or the error.
std::string transcript_write(const std::string& path, const std::vector<std::string>& leaks,
                             int status);

// Reads a transcript file back. Returns "" or the error.
std::string transcript_read(const std::string& path, Transcript& transcript);

// The first way two runs differ, in the order frames, UART bytes, log lines, audit, status:
// "frame 3: host draws \"52.171\", package draws \"52.170\"". "" when they agree.
std::string transcript_difference(const Transcript& host, const Transcript& package);

} // namespace sim
