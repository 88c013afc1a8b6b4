/*
 * Wraps FileServer with caching headers and a choice between a file and its ".gz" sibling. For a
 * GET or HEAD of a regular file, the handler sets Cache-Control by the form of the name, then
 * looks for the sibling and weighs the client's Accept-Encoding. FileServer writes the answer in
 * either case, so headers have to be set before it is called. Requests for anything else are
 * passed through without added headers.
 */
#include "web/static_files.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>

#include <boost/beast/core/string.hpp>

#include "web/fileserver.h"
#include "web/url.h"

namespace web {
namespace {

constexpr std::size_t kHashDigits = 16;

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"); 1 when absent, nullopt when malformed.
std::optional<double> quality(std::string_view params) {
    // The first q parameter decides and others are skipped: "level=1;q=0.5" gives 0.5.
    while (!params.empty()) {
        std::size_t semi = params.find(';');
        std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            std::string_view number = param.substr(2);
            double q = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
            // The check on end refuses trailing text such as "0.5x", and an empty number fails in
            // from_chars. accepts_gzip then ignores that element.
            if (ec != std::errc() || end != number.data() + number.size() || q < 0 || q > 1) {
                return std::nullopt;
            }
            return q;
        }
    }
    return 1.0;
}

}  // namespace

bool is_versioned_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t ext = base.rfind('.');
    // The hash and the dot before it need 17 characters ahead of the extension, which also keeps
    // the subtractions below from wrapping. In "app.0123456789abcdef.css" ext is 20, the hash
    // starts at 4 and the dot is at 3.
    if (ext == std::string_view::npos || ext < kHashDigits + 1) {
        return false;
    }
    std::string_view hash = base.substr(ext - kHashDigits, kHashDigits);
    // Requiring the dot here makes the count exact: with 17 hex digits this position holds a
    // digit, and the name is refused.
    if (base[ext - kHashDigits - 1] != '.') {
        return false;
    }
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool accepts_gzip(std::string_view accept_encoding) {
    std::optional<double> gzip, any;
    while (!accept_encoding.empty()) {
        std::size_t comma = accept_encoding.find(',');
        std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding =
            comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        std::size_t semi = element.find(';');
        std::string_view coding = trim(element.substr(0, semi));
        std::optional<double> q = quality(semi == std::string_view::npos ? "" : element.substr(semi + 1));
        if (!q) {
            continue;
        }
        if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
            gzip = *q;
        } else if (coding == "*") {
            any = *q;
        }
    }
    // A named gzip outranks "*" wherever it stands, so "gzip;q=0, *" refuses gzip while "br, *"
    // admits it. An empty header admits nothing.
    return gzip ? *gzip > 0 : any.value_or(0) > 0;
}

Handler StaticFiles(std::string root) {
    Handler files = FileServer(root);
    return [root = std::move(root), files = std::move(files)](ResponseWriter& w, Request& r) {
        // The leading slash makes clean_path treat the path as rooted, so ".." cannot climb above
        // root: "../../x" becomes "/x". A NUL byte is refused below because stat stops at it and
        // would check a shorter name.
        const std::string rel = clean_path("/" + r.path);
        const std::string full = root + rel;
        // Only an answer with the file gets these headers: a missing name must not be cached for a year.
        if ((r.method == "GET" || r.method == "HEAD") && rel.find('\0') == std::string::npos &&
            is_regular_file(full)) {
            Headers& h = w.header();
            h.set("Cache-Control",
                  is_versioned_name(rel) ? "public, max-age=31536000, immutable" : "no-cache");
            if (is_regular_file(full + ".gz")) {
                h.set("Vary", "Accept-Encoding");
                if (accepts_gzip(r.headers.get("Accept-Encoding"))) {
                    // The type comes from the original name, because the path handed on ends in
                    // ".gz" and would suggest an archive instead of the asset.
                    h.set("Content-Type", content_type_for(rel));
                    h.set("Content-Encoding", "gzip");
                    Request compressed = r;
                    compressed.path = rel + ".gz";
                    files(w, compressed);
                    return;
                }
            }
        }
        files(w, r);
    };
}

}  // namespace web
