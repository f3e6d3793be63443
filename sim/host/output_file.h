// The files a run writes (--trace, --uart-log, --uart-out, --log, --screenshot, --record,
// --stats), opened so that they harm nothing they do not own, and the runner's own files
// (side files beside a golden or a scenario, temporaries), made new and never through a link.
//
// - Opening never blocks: a FIFO is opened without waiting, and one whose reader has not come
//   is tried again until the caller's bound, then refused naming the file.
// - Nothing is changed at open: an existing regular file is emptied only by begin(), once the
//   run is sure to write it, so a run that fails to start leaves it as it was.
// - An existing output that is not a regular file (a device, a FIFO, a listening socket, what a
//   symbolic link leads to) is written in place; only a file this run created is ever removed.
//
// Host side, but its header holds no POSIX declaration, so the device library's log can use it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sim {

// Checks, when the options are read, that path can name an output: not empty, not a folder, in
// a folder that exists. Returns "" or the reason ("'x' is a folder").
std::string check_output_path(const std::string& path);

// Makes path hold bytes, whole or not at all. They are written to temporary, a new file made
// here beside path (O_EXCL: never an existing file, FIFO or link; a name ending in XXXXXX is
// made unique first; path + ".part-XXXXXX" when none is given), which is then renamed over path.
// So whatever path was (a file, a link, a FIFO) is replaced, never written through or waited
// on. On failure the temporary is removed and path is left as it was. Returns "" or
// "cannot write '<path>': <why>", naming the temporary when it is what is in the way.
std::string replace_file(const std::string& path, const std::string& bytes,
                         const std::string& temporary = "");

// The same for bytes made a piece at a time, too many to hold at once (a long trace): fill
// hands each piece to the sink it is given, which writes it to the temporary (path +
// ".part-XXXXXX") and returns false once a write has failed. The file replaces path only when
// every piece was written.
using PieceSink = std::function<bool(const std::string& piece)>;
std::string replace_file_by_pieces(const std::string& path,
                                   const std::function<void(const PieceSink& sink)>& fill);

// A file of this run's own that it writes again and again (a candidate it hands to another
// process): made here once with O_EXCL, never through a link, rewritten through the descriptor,
// removed when done.
class OwnFile {
  public:
    OwnFile() = default;
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;
    ~OwnFile() { remove(); }

    // Makes the file; "" or "cannot write '<path>': <why>" (one that exists already among them).
    std::string create(const std::string& path);
    // Makes the file hold exactly bytes; false when a write failed.
    bool rewrite(const std::string& bytes);
    // Closes and removes the file, if the name still leads to it.
    void remove();

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Opens path for writing (appending with append), waiting at most wait_ms for a FIFO's
    // reader or a socket's listener. Returns "" or "cannot write '<path>': <reason>". A FIFO no
    // reader opened is also recorded as a failed output (output_failed), so the run can end with
    // that status.
    std::string open(const std::string& path, bool append, uint32_t wait_ms);
    // Empties an existing regular file opened to be written from the start; a no-op otherwise.
    // Returns "" or the error naming the file.
    std::string begin();
    // Writes all of data or returns the error naming the file.
    std::string write(const std::string& data);
    // Keeps the reason of a failed write to the stream (call after an fflush), for close.
    void check();
    // Closes, checking every write since open. Returns "" or the error naming the file.
    std::string close();
    // Closes without a check and removes the file if this run created it.
    void discard();

    std::FILE* file() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    bool created() const { return created_; }
    const std::string& path() const { return path_; }

  private:
    std::string failure(const std::string& reason) const;

    std::FILE* file_ = nullptr;
    std::string path_;
    bool created_ = false;
    bool regular_ = false;
    bool append_ = false;
    bool begun_ = false;
    int error_ = 0; // errno of the first failed write
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

} // namespace sim
