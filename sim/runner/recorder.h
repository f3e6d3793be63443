// --record: what a person does in an interactive run (or what a headless run's script does),
// written as a scenario: its app and options lines, then one line per action, each preceded by
// a `wait` of the time since the one before, counted from the app's first frame, where a
// headless script starts. `flipsim run FILE` replays it to the same frames, as does
// `flipsim <app> --headless --script FILE` with the same options.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "sim/host/output_file.h"

namespace sim {

class Recorder {
  public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { close(); }

    // Opens the file (a FIFO's reader waited for at most wait_ms); it is emptied and starts
    // with a comment naming the run at the first thing written, so a run refused before that
    // leaves an existing file as it was. Returns "" or the error. Every call may come from any
    // thread (the front end's keys, the script player's lines, the pty reader's bytes from a
    // serial peer).
    std::string open(const std::string& path, const std::string& comment, uint32_t wait_ms = 10000);
    // Closes a recording nothing was written to: removed if this run made it.
    void discard();
    // The leading lines that make the recording a scenario (replay_header's, which ends in
    // "--timeout "): written after the comment with the longest timeout, which close rewrites
    // in place to the one the session needs when the recording is a regular file.
    void header(const std::string& lines);
    // What waits are measured on: the wall clock (an interactive session, held to it) unless
    // given (a headless run's simulated clock, in nanoseconds).
    void use_clock(uint64_t (*clock)());
    bool recording() const;
    // The app's first frame: waits count from here.
    void start_clock();
    bool clock_started() const;
    // Time since the clock started.
    long long elapsed_ms() const;
    // The --timeout a replay needs: the session's time and 5 s to spare.
    long long replay_timeout_ms() const;

    // One script line ("key ok", "tilt 2 0"), after the wait since the last one.
    void line(const std::string& command);
    // Bytes typed into UART 0 or sent by a serial peer, as a `uart "..."` line with C escapes;
    // bytes that follow within the same millisecond (a paste, a line at the line rate) join the
    // same line.
    void uart(const std::string& bytes);
    // A comment at this point of the session (what cannot be replayed, a screenshot taken).
    void note(const std::string& text);
    // Stops recording: the rest of the session is not replayable (the app returned). A write
    // that failed on the way is reported then, as a failed output.
    void close();

  private:
    // Writes the wait since the last line; returns its length. The mutex is held.
    long long wait_since_last();
    void flush_uart();
    void start_clock_locked();
    // Empties the file and writes the comment and the header, once. The mutex is held.
    void begin_locked();
    uint64_t now_ns() const;
    long long elapsed_ms_locked() const;

    mutable std::mutex mutex_;
    OutputFile out_;
    std::FILE* file_ = nullptr; // out_'s while it is open
    bool clock_started_ = false;
    uint64_t (*clock_)() = nullptr; // the wall clock when null
    uint64_t started_ns_ = 0;
    uint64_t last_ns_ = 0;
    long header_timeout_at_ = -1; // where the header's timeout was written, -1 for none
    std::string uart_pending_;    // typed bytes not yet written
    std::string comment_;         // the first line, written once something is
    std::string header_;          // the scenario's leading lines, written after it
    bool begun_ = false;
};

// The bytes as a script string: printable ASCII as is, \r \n \t \\ \" and \xHH for the rest.
std::string script_quote(const std::string& bytes);

} // namespace sim
