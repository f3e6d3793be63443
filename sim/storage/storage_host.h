// The storage service's host half: the card as a folder on the host, and device paths mapped
// into it without any way out of it.
//
// "/ext/P" is ROOT/P; "/data/P" is ROOT/apps_data/<app>/P, the app's folder being created on
// first use. ".." is refused and no symbolic link is followed anywhere below the root, so a
// path can reach nothing outside the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::storage {

// Creates the folder if needed and holds it open. Returns "" or the error.
std::string folder_open(const std::string& root);
void folder_close();
std::string folder_root();

struct OpenRequest {
    std::string path; // device path
    bool read = false;
    bool write = false;
    uint8_t open_mode = 0; // FSOM_* value
};

// Opens the device path; returns a handle (>= 0), or -1 with the reason.
int file_open(const OpenRequest& request, std::string& reason);
// Takes the bytes for the host file, which gets them behind (write_behind.h). Returns the count
// taken: all of them.
size_t file_write(int handle, const void* data, size_t size);
void file_close(int handle);

} // namespace sim::storage
