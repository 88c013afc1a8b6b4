#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pg {

enum class ErrorKind {
    Server,      // the server refused or failed the statement (sqlstate is set)
    Connection,  // no usable connection: connect failed, or the connection broke
    NoRows,      // a single-row read found no row
    Read,        // a column could not be read into the requested type
    Usage,       // the caller asked for something impossible (a wrong column count, a finished transaction)
};

struct Error {
    ErrorKind kind = ErrorKind::Server;
    std::string message;   // one line, never a password
    std::string sqlstate;  // five characters when the server reported the error
    std::string detail;    // the server's detail line, when it gave one

    bool IsNoRows() const { return kind == ErrorKind::NoRows; }
};

}  // namespace pg

// Formats as the message, so callers log errors with {} like any text.
template <>
struct fmt::formatter<pg::Error> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const pg::Error& err, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(err.message, ctx);
    }
};
