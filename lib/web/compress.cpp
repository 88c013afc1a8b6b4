/*
 * Swaps an answer's in-memory body for its gzip form when that saves bytes. CompressAnswer first
 * passes over file answers, small or already encoded bodies and types that compressible rejects,
 * and only then marks the answer as varying and looks at what the client accepts. If zlib fails or
 * the result is no smaller, the body stays as it was.
 */
#include "web/compress.h"

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "web/static_files.h"

namespace web {

namespace {

bool compressible(std::string_view type) {
    // Parameters are cut off first, so "application/json; charset=utf-8" still equals
    // "application/json"; without a semicolon the whole value is compared.
    const std::string_view media = type.substr(0, type.find(';'));
    return base::istarts_with(media, "text/") || base::iequals(media, "application/json") ||
           base::iequals(media, "application/javascript") || base::iequals(media, "image/svg+xml");
}

// The gzip form of the bytes; empty when zlib fails (the answer then goes out as it is).
std::string gzip(std::string_view bytes) {
    z_stream z{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    // deflateBound gives the worst case for this stream, so one Z_FINISH call has room to end it;
    // total_out then trims the unused tail.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return done == Z_STREAM_END ? out : std::string();
}

}  // namespace

void CompressAnswer(const Request& r, ResponseWriter& w) {
    const Headers& h = w.sent_header();
    if (w.file() >= 0 || w.body().size() < kCompressMin || h.has("Content-Encoding") ||
        !compressible(h.get("Content-Type"))) {
        return;
    }
    w.vary_on("Accept-Encoding");
    if (!accepts_gzip(r.headers.get("Accept-Encoding"))) {
        return;
    }
    std::string encoded = gzip(w.body());
    if (!encoded.empty() && encoded.size() < w.body().size()) {
        w.replace_body(std::move(encoded), "gzip");
    }
}

}  // namespace web
