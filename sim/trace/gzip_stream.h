// A gzip stream built up in memory, for --trace FILE.vcd.gz: a long trace at the full line rate
// is mostly the same few lines over and over, and shrinks to under a third. GTKWave opens such
// a file as it is; sigrok-cli reads it through zcat.
//
// The compressed bytes depend only on the text given, not on how it was split into calls, so
// two runs that trace the same text write the same file.
#pragma once

#include <string>
#include <zlib.h>

namespace sim::trace {

class GzipStream {
  public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // The compressed bytes the text completes (often none: deflate keeps a window back).
    std::string add(const std::string& text);
    // The rest of the stream with its trailer; nothing may be added after.
    std::string finish();

  private:
    std::string run(const std::string& text, int flush);

    z_stream stream_{};
    bool finished_ = false;
};

} // namespace sim::trace
