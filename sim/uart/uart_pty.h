// UART 0's host port in a run: a real pseudo-terminal for the peer (picocom, screen,
// pyserial...), the optional symbolic link to it, and the --uart-out file. It implements
// SerialPort and knows nothing else of the device: the peer's bytes go to the port's receive
// queue, and the device's come through send() and flush().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/uart/serial_port.h"

namespace sim::uart {

class PtyPort final : public SerialPort {
  public:
    struct Options {
        std::string link;              // a symbolic link to the pty, "" for none
        std::string out_file;          // every byte sent is appended here, "" for none
        uint32_t open_wait_ms = 10000; // how long an out file that is a FIFO waits for its reader
        // Told of an output that did not take what was written to it (the out file).
        std::function<void(const std::string&)> failed;
    };

    PtyPort();
    ~PtyPort() override;

    // Creates the pty (and the link and the out file) and starts the reader that pushes the
    // peer's bytes into the receive queue. Returns "" or the error (then nothing is left open).
    std::string open(const Options& options);
    // Gives the peer what is held, stops the reader and closes everything (the link goes).
    void close();

    // Held up to 4 KiB and given to the pty in one write at the next flush: one write a byte
    // was most of a fast run's cost. The out file is written at once.
    bool send(const uint8_t* data, size_t size, bool patient) override;
    void flush(bool patient) override;
    void set_baud(uint32_t baud) override;
    std::string path() override;

    // The writes that gave the pty what the device sent, since it opened.
    uint64_t writes() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace sim::uart
