// The storage service's host port in a run: the card as a folder on the host, and device paths
// mapped into it without any way out of it. It implements StorageFolder and knows nothing else
// of the device.
//
// "/ext/P" is ROOT/P; "/data/P" is ROOT/apps_data/<app>/P, the app's folder being created on
// first use. ".." is refused and no symbolic link is followed anywhere below the root, so a
// path can reach nothing outside the folder. Writes go behind (write_behind.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim/storage/storage_folder.h"

namespace sim::storage {

class WriteBehind;

class HostFolder final : public StorageFolder {
  public:
    // `failed` is told of a write the host's folder did not take (a full disk).
    explicit HostFolder(std::function<void(const std::string&)> failed = nullptr);
    ~HostFolder() override;

    // Creates the folder if needed and holds it open. Returns "" or the error.
    std::string open_root(const std::string& root);
    // Writes out what is held and lets the folder go (its root is still named).
    void close_root();

    int open(const OpenRequest& request, std::string& reason) override;
    bool write(int handle, const void* data, size_t size) override;
    void close(int handle) override;
    void flush() override;
    std::string root() override;

  private:
    std::mutex mutex_;
    int fd_ = -1;
    std::string root_;
    std::unique_ptr<WriteBehind> behind_;
};

} // namespace sim::storage
