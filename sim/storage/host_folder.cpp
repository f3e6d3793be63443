// The storage service's host port in a run (see host_folder.h). Every device path is walked
// component by component from the folder's own descriptor with openat and O_NOFOLLOW, so neither
// ".." nor a symbolic link (to a file or to a folder, planted anywhere below the root) leads
// outside; a file with a second hard link, which may be a name for a file outside, is refused as
// well. Writes go behind (write_behind.h): held, and written out on every way out of the run,
// signals included.
#include "sim/storage/host_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/storage.h"
#include "sim/storage/write_behind.h"

namespace sim::storage {
namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// mkdir -p for the root itself, which the user names and may lie behind links of their own.
bool make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') {
            continue;
        }
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool split(const std::string& text, std::vector<std::string>& parts, std::string& reason) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            reason = "\"..\" is not allowed";
            return false;
        }
        parts.push_back(part);
    }
    return true;
}

// Opens (creating when asked) one folder below dir, never through a symbolic link.
int open_dir(int dir, const std::string& name, bool create) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

int open_flags(const OpenRequest& request, std::string& reason) {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (request.read && request.write) {
        flags |= O_RDWR;
    } else if (request.write) {
        flags |= O_WRONLY;
    } else if (request.read) {
        flags |= O_RDONLY;
    } else {
        reason = "no access mode";
        return -1;
    }
    switch (request.open_mode) {
    case FSOM_OPEN_EXISTING:
        return flags;
    case FSOM_OPEN_ALWAYS:
        return flags | O_CREAT;
    case FSOM_OPEN_APPEND:
        return flags | O_CREAT | O_APPEND;
    case FSOM_CREATE_NEW:
        return flags | O_CREAT | O_EXCL;
    case FSOM_CREATE_ALWAYS:
        // Truncated by file_open once the file is known to be the folder's own.
        return flags | O_CREAT;
    default:
        reason = "unknown open mode " + std::to_string(request.open_mode);
        return -1;
    }
}

// What a path that is not a regular file is instead; nullptr for a regular file.
const char* other_kind(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a FIFO";
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    return nullptr;
}

// Why the last component could not be opened, looked at without following it.
std::string refusal(int dir, const std::string& name, int error) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const char* kind = other_kind(st)) {
            return kind;
        }
    }
    return std::strerror(error);
}

// The same for a file that did open.
std::string refusal(const struct stat& st) {
    if (const char* kind = other_kind(st)) {
        return kind;
    }
    return std::to_string(st.st_nlink) + " hard links";
}

} // namespace

HostFolder::HostFolder(std::function<void(const std::string&)> failed)
    : behind_(std::make_unique<WriteBehind>(std::move(failed))) {}

HostFolder::~HostFolder() {
    close_root();
}

std::string HostFolder::open_root(const std::string& root) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (root.empty()) {
        return "--storage needs a folder";
    }
    if (!make_dirs(root)) {
        return "cannot create storage folder '" + root + "': " + errno_text();
    }
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        return "cannot open storage folder '" + root + "': " + errno_text();
    }
    root_ = root;
    behind_->start();
    return "";
}

void HostFolder::close_root() {
    behind_->stop();
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string HostFolder::root() {
    std::lock_guard lock(mutex_);
    return root_;
}

int HostFolder::open(const OpenRequest& request, std::string& reason) {
    // What another handle holds for the same file goes first (before a truncation, say).
    behind_->flush_all();
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        reason = "no storage folder";
        return -1;
    }
    int flags = open_flags(request, reason);
    if (flags < 0) {
        return -1;
    }
    std::vector<std::string> parts;
    bool in_app_folder = false;
    if (request.path.rfind("/ext/", 0) == 0) {
        if (!split(request.path.substr(5), parts, reason)) {
            return -1;
        }
    } else if (request.path.rfind("/data/", 0) == 0) {
        const std::string& app = request.app;
        if (app.empty() || app == "." || app == ".." || app.find('/') != std::string::npos) {
            reason = "no app folder";
            return -1;
        }
        if (!split(request.path.substr(6), parts, reason)) {
            return -1;
        }
        parts.insert(parts.begin(), {"apps_data", app});
        in_app_folder = true;
    } else {
        reason = "not under /ext or /data";
        return -1;
    }
    if (parts.empty() || (in_app_folder && parts.size() == 2)) {
        reason = "not a file";
        return -1;
    }
    int dir = fd_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // The app's own folder (apps_data/<app>) appears on first use, as on the device.
        bool create = in_app_folder && i < 2;
        int next = open_dir(dir, parts[i], create);
        if (next < 0) {
            reason = "'" + parts[i] + "': " + refusal(dir, parts[i], errno);
        }
        if (dir != fd_) {
            ::close(dir);
        }
        if (next < 0) {
            return -1;
        }
        dir = next;
    }
    // O_NONBLOCK only for the open itself: a FIFO planted in the folder must not hang it.
    int fd = ::openat(dir, parts.back().c_str(), flags | O_NONBLOCK, 0644);
    if (fd < 0) {
        reason = refusal(dir, parts.back(), errno);
    }
    if (dir != fd_) {
        ::close(dir);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reason = errno_text();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        reason = refusal(st);
        ::close(fd);
        return -1;
    }
    if (request.open_mode == FSOM_CREATE_ALWAYS && ::ftruncate(fd, 0) != 0) {
        reason = errno_text();
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool HostFolder::write(int handle, const void* data, size_t size) {
    return behind_->write(handle, data, size);
}

void HostFolder::close(int handle) {
    behind_->flush(handle);
    ::close(handle);
}

void HostFolder::flush() {
    behind_->flush_all();
}

} // namespace sim::storage
