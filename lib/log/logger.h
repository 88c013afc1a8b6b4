#pragma once

#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logging {

// Writes one line to stderr: the local date and time, a blank, the text with its control characters escaped,
// and a newline (a single trailing newline of the text is taken as that line end).
void Print(std::string_view text);

// Writes the text to stdout as given, in one write, with no prefix and no line end added. Control characters
// inside it are escaped as in Print; a single trailing newline stays the line end.
void Stdout(std::string_view text);

// Logs the text like Print, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

// The standard-logger prefix for a moment: "YYYY/MM/DD HH:MM:SS " in local time.
std::string Prefix(std::time_t when);

// Replaces CR, LF and every other control character with a visible escape, so text submitted by a client
// cannot end a log line early or forge another one.
std::string Escape(std::string_view text);

// Joins the operands with single blanks, each formatted with {}.
template <typename... Args>
std::string Join(const Args&... operands) {
    std::string out;
    bool first = true;
    (
        [&] {
            if (!first) {
                out += ' ';
            }
            first = false;
            fmt::format_to(std::back_inserter(out), "{}", operands);
        }(),
        ...);
    return out;
}

// A line-style log line: the operands joined with single blanks, e.g. Line("Scan error:", err).
template <typename... Args>
void Line(const Args&... operands) {
    Print(Join(operands...));
}

template <typename... Args>
[[noreturn]] void FatalLine(const Args&... operands) {
    Fatal(Join(operands...));
}

}  // namespace logging
