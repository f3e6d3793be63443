// Host I/O for the debugger (the vFile packets): a debugger that found its executable through
// the connection opens it, its debug file and the firmware's library the same way. Only the
// files the server made for it can be opened, read only; any other path is not there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim::fap::gdb {

// The longest packet body (between '$' and '#', escapes included) the server takes, as
// qSupported advertises it, and so the most a file read returns: the debugger reads through
// a cache of one such block, so a block that holds a whole debug file is read once, not once
// for each place the debugger looks in it.
constexpr size_t PACKET_SIZE = 0x20000;

class HostIo {
  public:
    // path may be opened (an absolute path, as the server lists it).
    void allow(const std::string& path);
    // The reply to a vFile packet ("" for an operation not served). opened is set to the path
    // of a file the packet opened.
    std::string answer(const std::string& packet, std::string& opened);
    // The connection ended: its open files are closed.
    void close_all();

  private:
    std::vector<std::string> allowed_;
    std::vector<int> open_;
};

} // namespace sim::fap::gdb
