// The storage folder's writes behind: what the app writes to a file on the card is held and
// reaches the host file in large writes, when the core flushes its ports (the clock jumps, the
// pace sleeps, a context leaves the core), when the file is closed or any file opened, when
// `expect file` reads the card, and on every way out of the run. Whether a write succeeds is
// still decided when the app makes it (storage.cpp's failure model); the host file only learns
// of it later.
#pragma once

#include <cstddef>

namespace sim::storage {

// Between these, the holding is on and the run's ways out write it out.
void behind_start();
void behind_stop();
// Takes the bytes for the host file `fd` (held, or written at once when they cannot be held).
void behind_write(int fd, const void* data, size_t size);
// Writes out what is held for `fd` and forgets it (before the file is closed).
void behind_flush(int fd);
// Writes out everything held.
void behind_flush_all();

} // namespace sim::storage
