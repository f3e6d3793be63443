// Opening, emptying, checking and (only when this run made it) removing an output file.
#include "sim/host/output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/device.h"

namespace sim {
namespace {

constexpr auto READER_POLL = std::chrono::milliseconds(10);

// "out/a.txt" gives "out", "/a.txt" gives "/" and "a.txt" gives ".".
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A stream socket's listener, connected without waiting; -1 with errno when there is none
// (ECONNREFUSED: nothing listens yet).
int connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, so that the zeroed address keeps a terminating
    // zero after the copied name.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(address.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        // Kept aside because close may set errno, which the caller reads.
        int error = errno;
        ::close(fd);
        // EAGAIN here means that the listener's queue is full; it is reported as if nobody
        // listened.
        errno = error == EAGAIN ? ECONNREFUSED : error;
        return -1;
    }
    return fd;
}

// A write may take only part of the bytes, so each pass goes on from done; an interrupted one is
// repeated. The reason is set only on failure.
bool write_all(int fd, const std::string& bytes, std::string& reason) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            reason = std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The permissions a file made with open(..., 0666) would have.
void usual_mode(int fd) {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0644 in place of the 0600 it was made with.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
}

// A new file at name (made unique first when it ends in XXXXXX), never an existing one.
int create_new(std::string& name) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0) {
        // The X's are replaced inside name itself, so the caller ends up holding the name that was
        // really made.
        return ::mkostemp(name.data(), O_CLOEXEC);
    }
    return ::open(name.c_str(), flags, 0600);
}

// replace_file's work, the bytes handed over by fill, to temporary or a unique name beside path.
std::string replace_through(const std::string& path, const std::string& temporary,
                            const std::function<void(const PieceSink& sink)>& fill) {
    // Beside path, so that both are normally on one file system, which rename needs.
    std::string part = temporary.empty() ? path + ".part-XXXXXX" : temporary;
    int fd = create_new(part);
    if (fd < 0) {
        std::string why = std::strerror(errno);
        if (errno == EEXIST) {
            why = "'" + part + "' is in the way (it exists already)";
        }
        return "cannot write '" + path + "': " + why;
    }
    usual_mode(fd);
    std::string reason;
    bool ok = true;
    fill([&](const std::string& piece) {
        // After the first failure nothing more is written, even if fill ignores the false it gets,
        // and the first reason is the one kept.
        ok = ok && write_all(fd, piece, reason);
        return ok;
    });
    // Closed whether or not the writes went well. Close can be the first to report a write error,
    // so its result counts before the rename.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    }
    // Last, so that path never leads to a half-written file.
    if (ok && ::rename(part.c_str(), path.c_str()) != 0) {
        ok = false;
        reason = std::strerror(errno);
    }
    if (!ok) {
        ::unlink(part.c_str());
        return "cannot write '" + path + "': " + reason;
    }
    return "";
}

} // namespace

std::string replace_file(const std::string& path, const std::string& bytes,
                         const std::string& temporary) {
    // The sink's result can be dropped here, since replace_through keeps track of failures itself.
    return replace_through(path, temporary, [&](const PieceSink& sink) { sink(bytes); });
}

std::string replace_file_by_pieces(const std::string& path,
                                   const std::function<void(const PieceSink& sink)>& fill) {
    return replace_through(path, "", fill);
}

std::string OwnFile::create(const std::string& path) {
    // A file from an earlier create is given up first, so that its descriptor and name are not
    // lost.
    remove();
    path_ = path;
    fd_ = create_new(path_);
    if (fd_ < 0) {
        return "cannot write '" + path + "': " + std::strerror(errno);
    }
    usual_mode(fd_);
    struct stat st;
    // The device and inode identify the file itself, so that remove can tell it from another that
    // has since taken its name.
    if (::fstat(fd_, &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    return "";
}

bool OwnFile::rewrite(const std::string& bytes) {
    std::string reason;
    // Truncating does not move the write position. After a rewrite of 100 bytes, one of 10 without
    // the seek would start at offset 100 and leave 100 zero bytes in front. Without an open file
    // the result is false.
    return fd_ >= 0 && ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0 &&
           write_all(fd_, bytes, reason);
}

void OwnFile::remove() {
    // An open descriptor is the mark of owning a file, which makes a second call, or the
    // destructor after a call, do nothing.
    if (fd_ < 0) {
        return;
    }
    ::close(fd_);
    fd_ = -1;
    struct stat st;
    // lstat looks at the name itself, so a symbolic link put in its place does not match and
    // stays.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

std::string check_output_path(const std::string& path) {
    if (path.empty()) {
        return "needs a file";
    }
    struct stat st;
    // Anything that exists and is not a folder passes; whether it can be written shows only at
    // open.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return "'" + path + "' is a folder";
        }
        return "";
    }
    std::string folder = folder_of(path);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "cannot write '" + path + "': no folder '" + folder + "'";
    }
    return "";
}

OutputFile::~OutputFile() {
    // Closes without reporting errors and keeps the file; a caller that wants to know of a failed
    // write calls close first.
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string OutputFile::failure(const std::string& reason) const {
    return "cannot write '" + path_ + "': " + reason;
}

std::string OutputFile::open(const std::string& path, bool append, uint32_t wait_ms) {
    path_ = path;
    append_ = append;
    error_ = 0;
    created_ = false;
    begun_ = false;
    // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking,
    // which lets the loop below keep its own time limit.
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int fd = -1;
    while (fd < 0) {
        // Made here, or else opened as it is: never truncated or replaced at open.
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            created_ = true;
            break;
        }
        // EEXIST is the one failure to go on from: something already has the name, so it is opened
        // as it is.
        if (errno != EEXIST) {
            return failure(std::strerror(errno));
        }
        fd = ::open(path.c_str(), flags);
        if (fd >= 0) {
            break;
        }
        // A socket cannot be opened, only connected to: written in place like a FIFO.
        struct stat target;
        // ENXIO comes from a socket as well as from a FIFO without a reader, so the file type
        // tells them apart.
        bool socket =
            errno == ENXIO && ::stat(path.c_str(), &target) == 0 && S_ISSOCK(target.st_mode);
        if (socket && (fd = connect_socket(path)) >= 0) {
            break;
        }
        if (socket && errno != ECONNREFUSED) {
            return failure(std::strerror(errno));
        }
        if (errno == ENOENT) {
            struct stat st;
            // A dangling link fails both ways, as existing for O_EXCL and as missing for the plain
            // open. Without this check the loop would spin on it for ever.
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                return failure("a symbolic link that leads nowhere");
            }
            continue; // removed in between: made here after all
        }
        if (errno != ENXIO) {
            return failure(std::strerror(errno));
        }
        // A FIFO nobody reads yet, or a socket nobody listens on.
        if (std::chrono::steady_clock::now() >= give_up) {
            std::string error = failure(
                std::string(socket ? "a socket nobody listened on" : "a FIFO no reader opened") +
                " within " + std::to_string(wait_ms) + " ms");
            output_failed(error);
            return error;
        }
        std::this_thread::sleep_for(READER_POLL);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::string error = failure(std::strerror(errno));
        ::close(fd);
        return error;
    }
    regular_ = S_ISREG(st.st_mode);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // Writes may wait for a reader like any pipe's; only the open had to be bounded.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Unlike fopen, fdopen with "w" does not truncate, so an existing file keeps its contents
    // until begin.
    file_ = ::fdopen(fd, append ? "a" : "w");
    if (file_ == nullptr) {
        // The message is built first, as the calls after it may change errno.
        std::string error = failure(std::strerror(errno));
        ::close(fd);
        discard();
        return error;
    }
    return "";
}

std::string OutputFile::begin() {
    if (file_ == nullptr || begun_) {
        return "";
    }
    // Set before the attempt, so that a later call cannot empty what has been written since.
    begun_ = true;
    if (regular_ && !append_ && !created_ && ::ftruncate(::fileno(file_), 0) != 0) {
        return failure(std::strerror(errno));
    }
    return "";
}

std::string OutputFile::write(const std::string& data) {
    if (file_ == nullptr) {
        return "";
    }
    // The stream buffers, so success here does not mean that the bytes have reached the file;
    // check and close find the later failures.
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        error_ = error_ != 0 ? error_ : errno;
        return failure(std::strerror(errno));
    }
    return "";
}

void OutputFile::check() {
    if (file_ != nullptr && error_ == 0 && std::ferror(file_) != 0) {
        // errno may have been cleared since the failure; EIO then stands in, because a zero error_
        // means that nothing failed.
        error_ = errno != 0 ? errno : EIO;
    }
}

std::string OutputFile::close() {
    if (file_ == nullptr) {
        return "";
    }
    check();
    bool failed = error_ != 0;
    int error = error_;
    if (std::fflush(file_) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    // The stream is closed even after an earlier failure, and the first error is the one reported.
    if (std::fclose(file_) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    // created_ is left as it is, so a discard after close can still remove the file.
    file_ = nullptr;
    return failed ? failure(std::strerror(error)) : "";
}

void OutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!created_) {
        return;
    }
    // Cleared first, so that a second discard leaves the name alone.
    created_ = false;
    // Only if the name still leads to the file made here.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

} // namespace sim
