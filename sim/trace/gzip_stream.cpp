// zlib's deflate with a gzip header and trailer (window bits 15 + 16), default level.
#include "sim/trace/gzip_stream.h"

#include <cstdlib>

namespace sim::trace {

GzipStream::GzipStream() {
    // Only a lack of memory fails here, and the runner cannot go on without memory anyway.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        std::abort();
    }
}

GzipStream::~GzipStream() {
    deflateEnd(&stream_);
}

std::string GzipStream::run(const std::string& text, int flush) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    unsigned char buffer[16384];
    int status;
    do {
        stream_.next_out = buffer;
        stream_.avail_out = sizeof buffer;
        status = deflate(&stream_, flush);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream_.avail_out);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return out;
}

std::string GzipStream::add(const std::string& text) {
    if (finished_ || text.empty()) {
        return "";
    }
    return run(text, Z_NO_FLUSH);
}

std::string GzipStream::finish() {
    if (finished_) {
        return "";
    }
    finished_ = true;
    return run("", Z_FINISH);
}

} // namespace sim::trace
