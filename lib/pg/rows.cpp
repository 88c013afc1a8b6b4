/*
 * Turns the text cells of a libpq result into C++ values. Each Load overload fetches its cell
 * through Cell, refuses NULL through Null and accepts a value only if the whole text fits the
 * type; on failure it fills err, returns false and leaves out as it was. CheckColumn reports a
 * missing row or column as a Usage error, while the Load overloads report unreadable content as
 * Read errors. ParseTimestamp does the date and time work with Digits and ParseClock.
 */
#include "pg/rows.h"

#include <libpq-fe.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace pg {
namespace {

// Reads exactly n decimal digits, with no sign or blank, and sets out only on success. Callers ask
// for six at most, so the int cannot overflow.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// HH:MM:SS[.ffffff] at pos; advances pos.
bool ParseClock(std::string_view s, std::size_t& pos, std::chrono::microseconds& out) {
    int h = 0, m = 0, sec = 0;
    // The colons must stand 2 and 5 places after pos. Each test runs only if those before it
    // passed, which keeps the indexing inside the text.
    if (!Digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !Digits(s, pos + 3, 2, m) ||
        pos + 5 >= s.size() || s[pos + 5] != ':' || !Digits(s, pos + 6, 2, sec)) {
        return false;
    }
    // Hour 24 and second 60 are let through and roll over in the sum below: 24:00:00 on 31 January
    // becomes midnight of 1 February.
    if (h > 24 || m > 59 || sec > 60) {
        return false;
    }
    pos += 8;
    std::int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int ndigits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are consumed but dropped, without rounding: .1234567 gives
            // 123456 microseconds.
            if (ndigits < 6) {
                micros = micros * 10 + (s[pos] - '0');
            }
            ++ndigits;
            ++pos;
        }
        if (ndigits == 0) {
            return false;
        }
        // A short fraction is scaled up to microseconds: .5 is read as 5 and multiplied by ten
        // five times, giving 500000.
        for (int i = ndigits; i < 6; ++i) {
            micros *= 10;
        }
    }
    out = std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) +
          std::chrono::microseconds(micros);
    return true;
}

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view s) {
    using namespace std::chrono;
    std::size_t pos = 0;
    microseconds clock{0};
    // A colon in third place marks a bare time, since a date has at least four year digits there.
    // Nothing may follow the clock, so 13:05:00+02 is refused.
    if (s.size() >= 8 && s[2] == ':') {
        // A time of day, as the date 0000-01-01.
        if (!ParseClock(s, pos, clock) || pos != s.size()) {
            return std::nullopt;
        }
        Timestamp t;
        t.instant = sys_days(year(0) / January / 1) + clock;
        return t;
    }
    std::size_t dash = s.find('-');
    // The first dash ends a year of four to six digits. In 2024-05-17 it is at index 4 and the
    // length is 10, exactly dash + 6, so the reads of month and day stay in range. The texts
    // infinity and -infinity fail here, having no dash or one at index 0.
    if (dash == std::string_view::npos || dash < 4 || dash > 6 || s.size() < dash + 6 || s[dash + 3] != '-') {
        return std::nullopt;
    }
    int y = 0, mo = 0, d = 0;
    if (!Digits(s, 0, dash, y) || !Digits(s, dash + 1, 2, mo) || !Digits(s, dash + 4, 2, d)) {
        return std::nullopt;
    }
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Digits only proves that there are numbers; this refuses month 13 or 29 February 2023.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    pos = dash + 6;
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') {
            return std::nullopt;
        }
        ++pos;
        if (!ParseClock(s, pos, clock)) {
            return std::nullopt;
        }
    }
    // Without an offset the text is taken as UTC. Otherwise two hour digits are required, then :MM
    // and :SS may follow, and anything left over is refused.
    std::int32_t offset = 0;
    if (pos < s.size()) {
        char sign = s[pos];
        if (sign != '+' && sign != '-') {
            return std::nullopt;
        }
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, pos + 1, 2, oh)) {
            return std::nullopt;
        }
        pos += 3;
        if (pos < s.size() && s[pos] == ':') {
            if (!Digits(s, pos + 1, 2, om)) {
                return std::nullopt;
            }
            pos += 3;
        }
        if (pos < s.size() && s[pos] == ':') {
            if (!Digits(s, pos + 1, 2, os)) {
                return std::nullopt;
            }
            pos += 3;
        }
        if (pos != s.size()) {
            return std::nullopt;
        }
        // The sign applies to all parts together: -03:30 gives -(10800 + 1800) = -12600 seconds.
        offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    }
    Timestamp t;
    // Subtracting the offset yields UTC: 12:00:00+02 becomes 10:00:00, with 7200 kept beside it so
    // that the local time can be recovered.
    t.instant = sys_days(ymd) + clock - seconds(offset);
    t.utc_offset_seconds = offset;
    return t;
}

int Row::columns() const {
    return result_ ? PQnfields(result_.get()) : 0;
}

std::string_view Row::column_name(int col) const {
    if (!result_ || col < 0 || col >= columns()) {
        return {};
    }
    return PQfname(result_.get(), col);
}

bool Row::IsNull(int col) const {
    // A missing result or column counts as NULL rather than as an error, and Text then returns an
    // empty view for it.
    return !result_ || col < 0 || col >= columns() || PQgetisnull(result_.get(), index_, col) != 0;
}

std::string_view Row::Text(int col) const {
    if (IsNull(col)) {
        return {};
    }
    // The view points into memory owned by the libpq result, so it must not be used after that
    // result is freed. An empty view may mean NULL or empty text; IsNull tells them apart.
    return std::string_view(PQgetvalue(result_.get(), index_, col),
                            static_cast<std::size_t>(PQgetlength(result_.get(), index_, col)));
}

Error Row::Bad(int col, std::string_view what) const {
    Error e;
    e.kind = ErrorKind::Read;
    e.message = fmt::format("column {} (\"{}\"): {}", col, column_name(col), what);
    return e;
}

Result<void> Row::CheckColumn(int col) const {
    // The row is checked before the column, so an empty result reports the missing row.
    if (!result_ || index_ < 0 || index_ >= PQntuples(result_.get())) {
        Error e;
        e.kind = ErrorKind::Usage;
        e.message = fmt::format("row {} does not exist", index_);
        return Fail(std::move(e));
    }
    if (col < 0 || col >= columns()) {
        Error e;
        e.kind = ErrorKind::Usage;
        e.message = fmt::format("column {} does not exist (the row has {})", col, columns());
        return Fail(std::move(e));
    }
    return {};
}

// Makes no range check of its own. libpq reports a position outside the result as null, so without
// CheckColumn a wrong column would look like a NULL.
std::optional<std::string_view> Row::Cell(int col) const {
    const pg_result* r = result_.get();
    if (PQgetisnull(r, index_, col) != 0) {
        return std::nullopt;
    }
    return std::string_view(PQgetvalue(r, index_, col),
                            static_cast<std::size_t>(PQgetlength(r, index_, col)));
}

// Returns false in every case, so that a Load can set the error and fail in one return statement.
bool Row::Null(int col, std::string_view kind, std::optional<Error>& err) const {
    err = Bad(col, fmt::format("NULL cannot be read as {}", kind));
    return false;
}

Result<void> Row::CountMismatch(int targets) const {
    Error e;
    e.kind = ErrorKind::Usage;
    e.message = fmt::format("{} read targets for {} columns", targets, columns());
    return Fail(std::move(e));
}

bool Row::Load(int col, std::int64_t& out, std::optional<Error>& err) const {
    const auto cell = Cell(col);
    if (!cell) {
        return Null(col, "an integer", err);
    }
    const std::string_view t = *cell;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Tested before the general failure so that 9223372036854775808, one above the maximum, is
    // reported as too large and not as malformed.
    if (ec == std::errc::result_out_of_range) {
        err = Bad(col, fmt::format("\"{}\" is out of the 64-bit integer range", t));
        return false;
    }
    // from_chars stops at the first character it cannot use, so the end must be checked as well:
    // 12.5 would otherwise pass as 12.
    if (ec != std::errc() || end != t.data() + t.size()) {
        err = Bad(col, fmt::format("\"{}\" is not an integer", t));
        return false;
    }
    out = v;
    return true;
}

bool Row::Load(int col, double& out, std::optional<Error>& err) const {
    const auto cell = Cell(col);
    if (!cell) {
        return Null(col, "a floating-point number", err);
    }
    const std::string_view t = *cell;
    if (t == "NaN") {
        out = std::nan("");
        return true;
    }
    if (t == "Infinity" || t == "-Infinity") {
        out = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    double v = 0;
    // from_chars ignores the locale, so the decimal point is a dot whatever the process has set. A
    // number beyond the range of double, such as 1e400, is also refused below.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        err = Bad(col, fmt::format("\"{}\" is not a number", t));
        return false;
    }
    out = v;
    return true;
}

bool Row::Load(int col, bool& out, std::optional<Error>& err) const {
    const auto cell = Cell(col);
    if (!cell) {
        return Null(col, "a boolean", err);
    }
    const std::string_view t = *cell;
    // The server writes a boolean column as t or f, and a boolean cast to text as true or false.
    if (t == "t" || t == "true") {
        out = true;
    } else if (t == "f" || t == "false") {
        out = false;
    } else {
        err = Bad(col, fmt::format("\"{}\" is not a boolean", t));
        return false;
    }
    return true;
}

bool Row::Load(int col, std::string& out, std::optional<Error>& err) const {
    const auto cell = Cell(col);
    if (!cell) {
        return Null(col, "text", err);
    }
    // Copies the bytes, so the string stays valid after the result is gone.
    out.assign(cell->data(), cell->size());
    return true;
}

bool Row::Load(int col, Timestamp& out, std::optional<Error>& err) const {
    const auto cell = Cell(col);
    if (!cell) {
        return Null(col, "a timestamp", err);
    }
    auto ts = ParseTimestamp(*cell);
    if (!ts) {
        err = Bad(col, fmt::format("\"{}\" is not a timestamp", *cell));
        return false;
    }
    out = *ts;
    return true;
}

std::size_t Rows::size() const {
    // With no result the size is 0, so a loop over the rows does not run.
    return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0;
}

int Rows::columns() const {
    return result_ ? PQnfields(result_.get()) : 0;
}

}  // namespace pg
