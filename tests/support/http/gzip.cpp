/*
 * Unpacks a gzip body held in memory by running zlib's inflate through a fixed stack buffer until
 * the stream ends or an error stops it.
 */
#include "testhttp/gzip.h"

#include <zlib.h>

namespace testhttp {

std::string Gunzip(const std::string& bytes) {
    z_stream z{};
    // 16 + MAX_WBITS: a gzip header, not a raw zlib stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return "(not gzip)";
    }
    std::string out;
    char chunk[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Input cut short leaves inflate without progress, so it ends in Z_BUF_ERROR and the partial
    // text is dropped.
    return rc == Z_STREAM_END ? out : "(not gzip)";
}

}  // namespace testhttp
