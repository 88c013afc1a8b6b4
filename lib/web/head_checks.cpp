/*
 * Decides from the parsed header fields alone whether a request's body framing and Host can be
 * accepted, before anything relies on them.
 */
#include "web/head_checks.h"

#include <cctype>
#include <string_view>

namespace web {

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_chunked(std::string_view coding) {
    static constexpr std::string_view kChunked = "chunked";
    if (coding.size() != kChunked.size()) {
        return false;
    }
    for (std::size_t i = 0; i < coding.size(); ++i) {
        // The sizes already match, so this is a whole-word comparison without regard to case:
        // "Chunked" passes, "xchunked" does not.
        if (std::tolower(static_cast<unsigned char>(coding[i])) != kChunked[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool head_acceptable(unsigned version, const boost::beast::http::fields& fields) {
    namespace http = boost::beast::http;
    // Several Transfer-Encoding fields make one list; only its last element counts.
    auto codings = fields.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second) {
        std::string_view last;
        for (auto it = codings.first; it != codings.second; ++it) {
            std::string_view value(it->value().data(), it->value().size());
            std::size_t comma = value.rfind(',');
            // Each field overwrites last, so the final one wins: "gzip, chunked" gives "chunked"
            // and passes, "chunked, gzip" gives "gzip" and is refused. A trailing comma leaves "",
            // also refused.
            last = trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1));
        }
        if (!is_chunked(last)) {
            return false;
        }
    }
    // Beast writes HTTP/1.1 as 11; an HTTP/1.0 request passes with any number of Host fields.
    if (version >= 11 && fields.count(http::field::host) != 1) {
        return false;
    }
    return true;
}

}  // namespace web
