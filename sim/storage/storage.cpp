// The storage service of the simulated device (record "storage"): file objects over the
// service's host port (storage_folder.h: the folder in a run), the audit of open files, and the
// fault switches that make opens or writes fail the way a missing or full card does.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "platform/furi.h"
#include "platform/storage.h"
#include "sim/core/device_object.h"
#include "sim/core/scheduler.h"
#include "sim/device.h"
#include "sim/storage/control.h"
#include "sim/storage/storage_folder.h"
#include "sim/storage/storage_service.h"

struct Storage {
    int unused = 0;
};

struct File {
    Storage* storage = nullptr;
    int handle = -1;
    bool writable = false;
    std::string path;
};

namespace sim::storage {
namespace {

struct Service {
    Storage record;
    std::mutex mutex;
    Faults faults;
    uint64_t written = 0; // bytes written since start, for write-after=N
    Stats stats;
    std::set<const File*> live; // file objects allocated and not yet freed
    // The card while the service runs; its root is kept after, for the run's report.
    std::atomic<StorageFolder*> folder{nullptr};
    std::string root;
};

Service& service() {
    return device_part<Service>();
}

void flush_folder() {
    Device* device = current_device_if_any();
    Service* s = device == nullptr ? nullptr : device->part_if_made<Service>();
    if (StorageFolder* folder = s == nullptr ? nullptr : s->folder.load(); folder != nullptr) {
        folder->flush();
    }
}

void check_thread(const char* function) {
    if (in_interrupt()) {
        halt(std::string(function) + ": called in interrupt context");
    }
}

void check_file(const char* function, File* file) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    if (s.live.count(file) == 0) {
        halt(std::string(function) + ": not a live file object");
    }
}

// The count of bytes the card still takes, given the write-after switch.
size_t room(Service& s, size_t wanted) {
    if (!s.faults.write_limited) {
        return wanted;
    }
    if (s.written >= s.faults.write_after) {
        return 0;
    }
    return static_cast<size_t>(std::min<uint64_t>(wanted, s.faults.write_after - s.written));
}

} // namespace

void service_start(const Faults& faults, StorageFolder* folder) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    s.faults = faults;
    s.written = 0;
    s.stats = Stats{};
    s.folder = folder;
    s.root = folder == nullptr ? "" : folder->root();
    // Whatever ends the run, the folder's files get what the app wrote.
    sched::add_flush(flush_folder);
}

void service_stop() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    // The app has returned: what it left behind is reported by the audit, which keeps its
    // entries; the host's descriptors and memory go now.
    StorageFolder* folder = s.folder.load();
    for (const File* file : s.live) {
        if (file->handle >= 0 && folder != nullptr) {
            folder->close(file->handle);
        }
        delete file;
    }
    s.live.clear();
    sched::remove_flush(flush_folder);
    if (folder != nullptr) {
        folder->flush();
    }
    s.folder = nullptr;
}

Storage* service_record() {
    return &service().record;
}

std::string root() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return s.root;
}

void write_pending() {
    if (StorageFolder* folder = service().folder.load(); folder != nullptr) {
        folder->flush();
    }
}

Stats stats() {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return s.stats;
}

} // namespace sim::storage

using sim::storage::service;

extern "C" File* storage_file_alloc(Storage* storage) {
    sim::storage::check_thread("storage_file_alloc");
    if (storage != sim::storage::service_record()) {
        sim::halt("storage_file_alloc: not the storage record");
    }
    auto* file = new File;
    file->storage = storage;
    {
        std::lock_guard lock(service().mutex);
        service().live.insert(file);
    }
    sim::audit_acquire("file object", file, "storage file object not freed");
    return file;
}

extern "C" bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                                  FS_OpenMode open_mode) {
    sim::storage::check_thread("storage_file_open");
    sim::storage::check_file("storage_file_open", file);
    auto& s = service();
    {
        std::lock_guard lock(s.mutex);
        ++s.stats.opens;
        if (file->handle >= 0 || s.faults.fail_open || path == nullptr) {
            ++s.stats.failed_opens;
            return false;
        }
    }
    sim::storage::OpenRequest request;
    request.path = path;
    request.read = (access_mode & FSAM_READ) != 0;
    request.write = (access_mode & FSAM_WRITE) != 0;
    request.open_mode = open_mode;
    request.app = sim::app_name();
    std::string reason;
    sim::storage::StorageFolder* folder = s.folder.load();
    int handle = folder == nullptr ? -1 : folder->open(request, reason);
    if (folder == nullptr) {
        reason = "no storage folder";
    }
    if (handle < 0) {
        // The app learns only that the open failed; the reason is the card's to tell.
        sim::log_line(FURI_LOG_LEVEL_WARN, "storage",
                      "cannot open " + request.path + " (" + reason + ")");
        std::lock_guard lock(s.mutex);
        ++s.stats.failed_opens;
        return false;
    }
    file->handle = handle;
    file->writable = request.write;
    file->path = path;
    sim::audit_acquire("file", file, "file \"" + file->path + "\" not closed");
    return true;
}

extern "C" uint16_t storage_file_write(File* file, const void* buffer, uint16_t size) {
    sim::storage::check_thread("storage_file_write");
    sim::storage::check_file("storage_file_write", file);
    auto& s = service();
    std::lock_guard lock(s.mutex);
    ++s.stats.writes;
    if (file->handle < 0 || !file->writable || buffer == nullptr) {
        return 0;
    }
    size_t allowed = sim::storage::room(s, size);
    sim::storage::StorageFolder* folder = s.folder.load();
    size_t written = allowed == 0 || folder == nullptr ? 0 : allowed;
    if (written > 0 && folder->write(file->handle, buffer, written)) {
        sim::sched::output_held();
    }
    s.written += written;
    s.stats.bytes_written += written;
    return static_cast<uint16_t>(written);
}

extern "C" bool storage_file_close(File* file) {
    sim::storage::check_thread("storage_file_close");
    sim::storage::check_file("storage_file_close", file);
    if (file->handle < 0) {
        return false;
    }
    if (sim::storage::StorageFolder* folder = service().folder.load(); folder != nullptr) {
        folder->close(file->handle);
    }
    file->handle = -1;
    sim::audit_release("file", file);
    return true;
}

extern "C" void storage_file_free(File* file) {
    sim::storage::check_thread("storage_file_free");
    sim::storage::check_file("storage_file_free", file);
    storage_file_close(file);
    {
        std::lock_guard lock(service().mutex);
        service().live.erase(file);
    }
    sim::audit_release("file object", file);
    delete file;
}
