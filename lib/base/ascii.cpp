/*
 * Classifies, folds and escapes single bytes by fixed ASCII ranges, and builds the string helpers
 * on those byte functions. The HTTP and MIME token tests share one separator set and differ only
 * in the braces. Bytes from 0x80 up belong to no token class and keep their value when case is
 * folded.
 */
#include "base/ascii.h"

#include <cstring>
#include <string_view>

namespace base {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_http_separator(char c) {
    constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
    return c != '\0' && kSeparators.find(c) != std::string_view::npos;
}

bool is_http_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !is_http_separator(c);
}

bool is_mime_tspecial(char c) {
    return c != '{' && c != '}' && is_http_separator(c);
}

bool is_mime_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !is_mime_tspecial(c);
}

char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = to_lower(c);
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Equal lengths let the loop index both views with one counter.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    // An empty prefix matches any string, even an empty one.
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            break;
    }
    // Bytes from 0x80 up are left to the caller, so UTF-8 text is not escaped.
    if (c >= 0x20 && c != 0x7f) {
        return false;
    }
    // Two digits in every case: 0x1b becomes \x1b, 0x01 becomes \x01.
    out += "\\x";
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
    return true;
}

std::string errno_text(int err) {
    // Copied at once, since a later strerror call may overwrite its buffer.
    std::string text = std::strerror(err);
    if (!text.empty()) {
        text[0] = to_lower(text[0]);
    }
    return text;
}

}  // namespace base
