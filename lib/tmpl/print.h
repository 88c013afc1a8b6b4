#pragma once

// Printing values the way templates show them: the %v form of each kind, printf
// verbs with flags, width and precision, and the print/println spacing rules.

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl {

// The %v form of one value (nil prints "<nil>").
void append_value(std::string& out, const Value& v);
// How an action prints its pipeline's value: nil and missing values print
// "<no value>", optionals print what they hold.
void append_action_value(std::string& out, const Value& v);
// Operands joined by a blank where neither side is a string.
void append_sprint(std::string& out, std::span<const Value> args);
// Operands joined by blanks, then a newline.
void append_sprintln(std::string& out, std::span<const Value> args);
void append_sprintf(std::string& out, std::string_view format, std::span<const Value> args);
// A double-quoted string literal with escapes for quotes, controls and
// non-printable characters.
void append_quoted(std::string& out, std::string_view s);

// The arguments of html, js and urlquery as one string: a lone string as is,
// otherwise each printed as an action prints it, spaced as print spaces them.
std::string args_string(std::span<const Value> args);

void append_html_escaped(std::string& out, std::string_view s);
void append_js_escaped(std::string& out, std::string_view s);
void append_query_escaped(std::string& out, std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the rune (U+FFFD on a bad byte)
// and sets `len` to the bytes consumed (at least 1).
char32_t decode_rune(std::string_view s, size_t i, size_t& len);
void append_rune(std::string& out, char32_t r);
bool is_printable(char32_t r);

}  // namespace tmpl
