// The memfd behind make_elf and edit_elf (see elf_in_memory.h).
#include "sim/fap/elf_in_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::fap {
namespace {

// A file in memory for libelf, closed with the object.
class MemoryFile {
  public:
    // The name is only a label for the descriptor, which is -1 when the call fails; MFD_CLOEXEC
    // keeps it from programs the process executes.
    MemoryFile() : fd_(memfd_create("flipsim-elf", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

    // Writes at explicit offsets, so the descriptor's own position stays at 0. A short write
    // carries on from done, and an interrupted one is tried again.
    bool write_all(const std::vector<char>& bytes) const {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n =
                pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero counts as failure too, since retrying without progress could loop forever.
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Needs size bytes in the file: reaching its end sooner makes pread return 0, and the result
    // is false.
    bool read_all(std::vector<char>& out, size_t size) const {
        out.assign(size, '\0');
        for (size_t done = 0; done < size;) {
            ssize_t n = pread(fd_, out.data() + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

std::string libelf_error(const char* what) {
    return std::string(what) + " (libelf: " + elf_errmsg(-1) + ")";
}

// Runs body on a handle of the file opened with command, then writes it out; out gets the
// file's bytes.
std::string through_libelf(const MemoryFile& file, Elf_Cmd command, unsigned layout_flags,
                           const std::function<std::string(Elf*)>& body, std::vector<char>& out) {
    if (file.fd() < 0) {
        return std::string("cannot make a file in memory (") + std::strerror(errno) + ")";
    }
    // libelf requires this call before elf_begin, which fails without it.
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(file.fd(), command, nullptr);
    if (elf == nullptr) {
        return libelf_error("cannot open an ELF file in memory");
    }
    std::string error = body(elf);
    // Must be set before elf_update, which would otherwise compute the section offsets afresh;
    // make_elf passes 0 because it wants exactly that.
    if (error.empty() && layout_flags != 0) {
        elf_flagelf(elf, ELF_C_SET, layout_flags);
    }
    // Gives the file's total size, or -1 on failure. Buffers that body attached to the sections
    // are read here, after body has returned, so they must outlive it.
    off_t size = error.empty() ? elf_update(elf, ELF_C_WRITE) : 0;
    if (error.empty() && size < 0) {
        error = libelf_error("cannot write the ELF file");
    }
    elf_end(elf);
    if (error.empty() && !file.read_all(out, static_cast<size_t>(size))) {
        error = std::string("cannot read the ELF file back (") + std::strerror(errno) + ")";
    }
    return error;
}

} // namespace

std::string make_elf(std::vector<char>& out, const std::function<std::string(Elf*)>& build) {
    MemoryFile file;
    return through_libelf(file, ELF_C_WRITE, 0, build, out);
}

std::string edit_elf(std::vector<char>& bytes, const std::function<std::string(Elf*)>& edit) {
    MemoryFile file;
    // A descriptor that was never made is left for through_libelf to report.
    if (file.fd() >= 0 && !file.write_all(bytes)) {
        return std::string("cannot copy the ELF file into memory (") + std::strerror(errno) + ")";
    }
    std::vector<char> out;
    std::string error = through_libelf(file, ELF_C_RDWR, ELF_F_LAYOUT, edit, out);
    if (error.empty()) {
        // Replaced only on success, so a failed edit leaves the caller's bytes as they were.
        bytes = std::move(out);
    }
    return error;
}

} // namespace sim::fap
