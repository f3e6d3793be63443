// The storage folder's writes behind: what the app writes to a file on the card is held and
// reaches the host file in large writes, when the device flushes its ports (the clock jumps,
// the pace sleeps, a context leaves the core), when the file is closed or any file opened,
// when `expect file` reads the card, and on every way out of the run. Whether a write succeeds
// is still decided when the app makes it (storage.cpp's failure model); the host file only
// learns of it later.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace sim::storage {

class WriteBehind {
  public:
    // `failed` is told of a write the host file did not take.
    explicit WriteBehind(std::function<void(const std::string&)> failed);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Between these, the holding is on and the process's ways out write it out.
    void start();
    void stop();
    // Takes the bytes for the host file `fd` (held, or written at once when they cannot be
    // held). True when they are the first held since the last flush.
    bool write(int fd, const void* data, size_t size);
    // Writes out what is held for `fd` and forgets it (before the file is closed).
    void flush(int fd);
    // Writes out everything held.
    void flush_all();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace sim::storage
