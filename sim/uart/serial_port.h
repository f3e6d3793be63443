// UART 0's host port: what the device half needs of whatever is at the other end of the line
// (the pseudo-terminal in a run, a fake in the model's tests), and all the host half sees of
// the device. The port never calls into the device: what the peer sends waits in the port's
// receive queue until the device takes it on its core, and what the device sends comes to the
// port through send() and flush().
//
// Header only, so that a port's implementation depends on this interface and nothing else of
// the device.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace sim::uart {

// The bytes a peer sent, on their way into the device. The host side pushes them and is held
// until the device has them in, which is what holds a fast peer back; the device takes them
// when it serves the doorbell it gave at open (on its core, at the simulated time it serves
// it) and says when the bytes it took are in.
class ReceiveQueue {
  public:
    // Host side: the bytes join the queue, the doorbell rings, and the call returns once the
    // device has them in. false when the queue is closed, or closes before they are in (the
    // bytes are dropped, as on a line nobody listens to).
    bool push(const uint8_t* data, size_t size) {
        std::function<void()> doorbell;
        uint64_t end = 0;
        uint64_t opening = 0;
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                return false;
            }
            waiting_.append(reinterpret_cast<const char*>(data), size);
            pushed_ += size;
            end = pushed_;
            doorbell = doorbell_;
            opening = openings_;
        }
        doorbell();
        std::unique_lock lock(mutex_);
        in_.wait(lock, [&] { return in_count_ >= end; });
        return openings_ == opening && open_;
    }

    // Device side: from now on every push rings `doorbell` (on the pusher's thread).
    void open(std::function<void()> doorbell) {
        std::lock_guard lock(mutex_);
        doorbell_ = std::move(doorbell);
        open_ = true;
        ++openings_;
    }
    // Everything waiting, oldest first; the pushers wait on until taken_in counts it.
    std::string take() {
        std::lock_guard lock(mutex_);
        std::string bytes;
        bytes.swap(waiting_);
        return bytes;
    }
    // `count` more of the bytes taken are in: the pushers whose bytes they were go on.
    void taken_in(size_t count) {
        std::lock_guard lock(mutex_);
        in_count_ += count;
        in_.notify_all();
    }
    // Refuses further bytes and lets every pusher go; what waits is dropped.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        doorbell_ = nullptr;
        waiting_.clear();
        in_count_ = pushed_;
        in_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable in_;
    std::function<void()> doorbell_;
    bool open_ = false;
    std::string waiting_;
    uint64_t pushed_ = 0;   // bytes pushed since the port was made
    uint64_t in_count_ = 0; // of which in (or dropped)
    uint64_t openings_ = 0; // a pusher whose bytes outlived their opening had them dropped
};

class SerialPort {
  public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    virtual ~SerialPort() = default;

    // Bytes the device sent. A port may hold them for a later flush; true when these are the
    // first it holds since the last one, so that the device's core knows output waits.
    // `patient`: the device runs on the wall clock, so a peer that is slow to read is given a
    // moment before unread output is discarded.
    virtual bool send(const uint8_t* data, size_t size, bool patient) = 0;
    // Gives the peer everything held.
    virtual void flush(bool patient) = 0;
    // The line's rate, for a port that shows it (a pty's terminal settings).
    virtual void set_baud(uint32_t baud) = 0;
    // Where a peer connects ("/dev/pts/3"); "" when there is no such place.
    virtual std::string path() = 0;

    ReceiveQueue& received() { return received_; }

  private:
    ReceiveQueue received_;
};

} // namespace sim::uart
