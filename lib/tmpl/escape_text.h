#pragma once

// Escaping and filtering of text for each place in an HTML page. Each
// function appends the safe form of `s` to `out`.

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl::esc {

// What a filter writes in place of a value it refuses.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// HTML text, RCDATA and quoted attribute values: & < > " ' + and NUL.
void escape_html(std::string_view s, std::string& out);
// Unquoted attribute values: also blanks, = and `, and noncharacters.
void escape_html_unquoted(std::string_view s, std::string& out);
// An attribute or tag name made by output: lower-case letters and digits of a
// harmless attribute, else the failsafe.
void filter_html_name(std::string_view s, std::string& out);

// Whether `s` is an address of a harmless kind: relative, or http, https, mailto.
bool is_safe_url(std::string_view s);
// The address itself when safe, else "#ZgotmplZ".
void filter_url(std::string_view s, std::string& out);
// Percent-encodes what may not appear in an address, keeping its structure
// (reserved characters and valid escapes).
void normalize_url(std::string_view s, std::string& out);
// Percent-encodes everything but unreserved characters: for query values.
void escape_url(std::string_view s, std::string& out);
// A srcset value: each candidate's address filtered and normalised.
void escape_srcset(std::string_view s, std::string& out);

// Inside a JS string literal.
void escape_js_string(std::string_view s, std::string& out);
// Inside a JS regexp literal; the empty string becomes "(?:)".
void escape_js_regexp(std::string_view s, std::string& out);

// Inside a CSS string or identifier: hex escapes.
void escape_css(std::string_view s, std::string& out);
// A CSS value: its decoded form when harmless, else the failsafe.
void filter_css_value(std::string_view s, std::string& out);

// CSS escapes resolved ("\41 b" is "Ab", "\"" is '"').
std::string decode_css(std::string_view s);
// HTML character references resolved, as a browser reads an attribute value.
std::string decode_html_entities(std::string_view s);

// `s` in double quotes with escapes, for error messages, cut to `max_runes` runes.
std::string quote_text(std::string_view s, size_t max_runes = std::string_view::npos);

// The code point at s[i] and its length in bytes; a bad sequence reads as
// U+FFFD of length 1.
struct Rune {
    char32_t cp;
    size_t len;
};
Rune decode_rune(std::string_view s, size_t i);

}  // namespace tmpl::esc
