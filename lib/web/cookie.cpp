/*
 * Writes Set-Cookie values, reads Cookie headers and converts HTTP dates to and from Unix seconds.
 * Outgoing cookies run from SetCookie through cookie_string, which drops bytes and attributes it
 * can't send but gives up on the whole cookie only for a bad name. Incoming ones go through
 * read_cookies, which skips a bad pair and goes on with the next. The date functions serve the
 * Expires attribute here and also work alone for other headers. No function keeps state between
 * calls.
 */
#include "web/cookie.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "web/headers.h"
#include "web/response.h"

namespace web {

namespace {

// Indexed by tm_wday, so Sunday must stay first. http_date hands data() to a %s, which works
// because each view covers a whole literal that ends in a zero byte.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the tm_mon value, 0 for Jan; month_index and http_date both rely on it.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool valid_cookie_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!base::is_http_token_char(c)) {
            return false;
        }
    }
    return true;
}

// Printable ASCII without the double quote, semicolon and backslash. Space and comma pass, which
// is why sanitize_value has to quote values that hold them.
bool valid_cookie_value_byte(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::string_view> parse_cookie_value(std::string_view raw) {
    // The size test keeps a lone quote from counting as both ends of a pair; it stays in and fails
    // the byte check below. At most one pair is removed, so a quote further in rejects the value.
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
    }
    for (char c : raw) {
        if (!valid_cookie_value_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return raw;
}

// Drops forbidden bytes instead of failing, then quotes the rest if it holds a space or comma: a;b
// c becomes "ab c", quotes included, and parse_cookie_value takes them off again.
std::string sanitize_value(std::string_view v) {
    std::string out;
    bool quote = false;
    for (char c : v) {
        if (valid_cookie_value_byte(static_cast<unsigned char>(c))) {
            out.push_back(c);
            quote = quote || c == ' ' || c == ',';
        }
    }
    if (quote) {
        return "\"" + out + "\"";
    }
    return out;
}

std::string sanitize_path(std::string_view v) {
    std::string out;
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        // A semicolon would end the Path attribute and turn the rest of the path into further
        // attributes.
        if (u >= 0x20 && u < 0x7f && c != ';') {
            out.push_back(c);
        }
    }
    return out;
}

bool valid_domain(std::string_view d) {
    if (d.empty() || d.size() > 255) {
        return false;
    }
    // One leading dot is allowed because cookie_string cuts it before writing. A domain of just
    // "." is empty after this and fails.
    if (d.front() == '.') {
        d.remove_prefix(1);
    }
    if (d.empty()) {
        return false;
    }
    for (char c : d) {
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']')) {
            return false;
        }
    }
    return true;
}

// ok is only ever cleared, so a caller starts it as true, parses several parts and tests once.
// Signs and spaces fail as non-digits. Callers pass at most four digits, which keeps v far from
// overflow.
int parse_int(std::string_view s, bool& ok) {
    int v = 0;
    if (s.empty()) {
        ok = false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

int month_index(std::string_view m) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == m) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Fills tm from "HH:MM:SS".
bool parse_clock(std::string_view s, std::tm& tm) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') {
        return false;
    }
    bool ok = true;
    tm.tm_hour = parse_int(s.substr(0, 2), ok);
    tm.tm_min = parse_int(s.substr(3, 2), ok);
    tm.tm_sec = parse_int(s.substr(6, 2), ok);
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    return ok && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
    for (auto n : names) {
        if (n == s) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
    auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // tm_year counts from 1900. Day and month names come from the tables, so the locale has no say
    // in them.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7].data(),
                  tm.tm_mday, kMonths[tm.tm_mon % 12].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string http_date(std::chrono::system_clock::time_point when) {
    // floor rounds towards the past before 1970 too: -0.5 s gives -1, where duration_cast would
    // give 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    return http_date(static_cast<std::int64_t>(secs));
}

// Length and separators pick one of three layouts, which keeps the fixed offsets in each branch
// inside the text. The weekday must be a known name but isn't compared with the date.
std::optional<std::int64_t> parse_http_date(std::string_view s) {
    std::tm tm{};
    bool ok = true;
    if (s.size() == 29 && s[3] == ',' && s.substr(25) == " GMT") {
        // Mon, 02 Jan 2006 15:04:05 GMT
        if (!one_of(s.substr(0, 3), kDays) || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ') {
            return std::nullopt;
        }
        tm.tm_mday = parse_int(s.substr(5, 2), ok);
        tm.tm_mon = month_index(s.substr(8, 3));
        tm.tm_year = parse_int(s.substr(12, 4), ok) - 1900;
        ok = ok && parse_clock(s.substr(17, 8), tm);
    } else if (std::size_t comma = s.find(", "); comma != std::string_view::npos && s.size() == comma + 24 &&
                                                 s.substr(s.size() - 4) == " GMT") {
        // Monday, 02-Jan-06 15:04:05 GMT
        if (!one_of(s.substr(0, comma), kLongDays)) {
            return std::nullopt;
        }
        // The size test leaves exactly 22 bytes after the comma and space, so the indexes below
        // are in range.
        std::string_view d = s.substr(comma + 2);
        if (d[2] != '-' || d[6] != '-' || d[9] != ' ') {
            return std::nullopt;
        }
        tm.tm_mday = parse_int(d.substr(0, 2), ok);
        tm.tm_mon = month_index(d.substr(3, 3));
        int year = parse_int(d.substr(7, 2), ok);
        // Two-digit years split at 69: 68 becomes 168, meaning 2068, while 69 stays 69, meaning
        // 1969.
        tm.tm_year = year < 69 ? year + 100 : year;
        ok = ok && parse_clock(d.substr(10, 8), tm);
    } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        // Mon Jan _2 15:04:05 2006
        if (!one_of(s.substr(0, 3), kDays)) {
            return std::nullopt;
        }
        tm.tm_mon = month_index(s.substr(4, 3));
        std::string_view day = s.substr(8, 2);
        // A one-digit day is padded with a space, which parse_int would reject, so " 2" is read as
        // "2".
        if (day[0] == ' ') {
            day.remove_prefix(1);
        }
        tm.tm_mday = parse_int(day, ok);
        ok = ok && parse_clock(s.substr(11, 8), tm);
        tm.tm_year = parse_int(s.substr(20, 4), ok) - 1900;
    } else {
        return std::nullopt;
    }
    // An unknown month is -1 here and must be refused first, since timegm would take it as
    // December of the year before.
    if (!ok || tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC; mktime would apply the local zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string cookie_string(const Cookie& c) {
    if (!valid_cookie_name(c.name)) {
        return {};
    }
    std::string out = c.name;
    out += '=';
    out += sanitize_value(c.value);
    if (!c.path.empty()) {
        out += "; Path=";
        out += sanitize_path(c.path);
    }
    // A bad domain is left out without failing the cookie, which then belongs only to the host
    // that set it.
    if (!c.domain.empty() && valid_domain(c.domain)) {
        out += "; Domain=";
        out += c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
    }
    if (c.expires) {
        out += "; Expires=";
        out += http_date(*c.expires);
    }
    if (c.max_age) {
        out += "; Max-Age=";
        out += *c.max_age > 0 ? std::to_string(*c.max_age) : std::string("0");
    }
    if (c.http_only) {
        out += "; HttpOnly";
    }
    if (c.secure) {
        out += "; Secure";
    }
    // Default writes no attribute and leaves the choice to the browser.
    switch (c.same_site) {
        case web::SameSite::Default:
            break;
        case web::SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case web::SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case web::SameSite::None:
            out += "; SameSite=None";
            break;
    }
    return out;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
    std::string value = cookie_string(cookie);
    if (!value.empty()) {
        // Each cookie needs a Set-Cookie line of its own, hence add and not set.
        w.header().add("Set-Cookie", value);
    }
}

std::vector<Cookie> read_cookies(const Headers& headers, std::string_view name) {
    std::vector<Cookie> out;
    for (std::string_view line : headers.values("Cookie")) {
        line = trim(line);
        while (!line.empty()) {
            // The line moves past the semicolon before any check, so a continue can't meet the
            // same pair twice. "a=1; b=2" gives "a=1", then "b=2" once trimmed.
            std::size_t semi = line.find(';');
            std::string_view part = trim(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
            if (part.empty()) {
                continue;
            }
            std::size_t eq = part.find('=');
            std::string_view key = part.substr(0, eq);
            // Only the first "=" splits, so t=a=b has the value a=b. A part without one is kept as
            // a cookie with an empty value.
            std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
            if (!valid_cookie_name(key) || (!name.empty() && key != name)) {
                continue;
            }
            auto value = parse_cookie_value(raw);
            if (!value) {
                continue;
            }
            Cookie c;
            // key and value are views into the header text, so the cookie takes copies that can
            // outlive it.
            c.name = std::string(key);
            c.value = std::string(*value);
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace web
