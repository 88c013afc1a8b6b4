#pragma once

// Byte-level text helpers that ignore the locale: HTTP and MIME token sets, hex digits, ASCII case, and the
// escape that keeps control bytes out of logs and quoted strings.

#include <string>
#include <string_view>

namespace base {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of a hex digit of either case, -1 for any other byte.
int hex_digit(char c);
inline bool is_hex_digit(char c) {
    return hex_digit(c) >= 0;
}

// HTTP's delimiters: ( ) < > @ , ; : \ " / [ ] ? = { }.
bool is_http_separator(char c);
// A visible ASCII byte that is no HTTP delimiter (header names, cookie names, methods).
bool is_http_token_char(char c);
// MIME's tspecials: HTTP's delimiters less the braces.
bool is_mime_tspecial(char c);
// A visible ASCII byte that is no MIME tspecial (media types, parameter names).
bool is_mime_token_char(char c);

char to_lower(char c);
std::string lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

// For a C0 control byte or DEL: appends \n, \r or \t, or else \xhh, and returns true. Any other byte: false,
// nothing appended.
bool append_control_escape(std::string& out, unsigned char c);

// strerror's text with a lower-case first letter ("no such file or directory"), as errors read in the logs.
std::string errno_text(int err);

}  // namespace base
