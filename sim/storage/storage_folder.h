// The storage service's host port: the card as the device half needs it (the folder in a run,
// a fake in the service's tests), and all the host half sees of the device. The folder never
// calls into the device: the service opens, writes and closes through it, and flushes it
// whenever the device's core flushes its ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::storage {

struct OpenRequest {
    std::string path; // device path: "/ext/P" or "/data/P"
    std::string app;  // the app whose folder "/data" is
    bool read = false;
    bool write = false;
    uint8_t open_mode = 0; // FSOM_* value
};

class StorageFolder {
  public:
    StorageFolder() = default;
    StorageFolder(const StorageFolder&) = delete;
    StorageFolder& operator=(const StorageFolder&) = delete;
    virtual ~StorageFolder() = default;

    // Opens the device path; returns a handle (>= 0), or -1 with the reason.
    virtual int open(const OpenRequest& request, std::string& reason) = 0;
    // Takes all the bytes for the file: whether a write succeeds is the service's to decide
    // before it calls. A folder may hold them for a later flush; true when these are the first
    // it holds since the last one, so that the device's core knows output waits.
    virtual bool write(int handle, const void* data, size_t size) = 0;
    virtual void close(int handle) = 0;
    // Writes out everything held, so that the files hold every byte written.
    virtual void flush() = 0;
    // Where the card's files are on the host, for the report and `expect file`.
    virtual std::string root() = 0;
};

} // namespace sim::storage
