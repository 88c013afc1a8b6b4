#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class ResponseWriter;
class Headers;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<std::chrono::system_clock::time_point> expires;
    // Seconds; 0 or less writes "Max-Age=0" (drop at once).
    std::optional<std::int64_t> max_age;
    bool http_only = false;
    bool secure = false;
    web::SameSite same_site = web::SameSite::Default;
};

// The Set-Cookie value, e.g. "session=TOKEN; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly;
// SameSite=Strict". Empty when the name is not a valid cookie name.
std::string cookie_string(const Cookie& cookie);

// Adds a Set-Cookie header to the answer (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// The cookies of all Cookie headers, in order, invalid pairs dropped. With a name, only cookies of that name.
std::vector<Cookie> read_cookies(const Headers& headers, std::string_view name = {});

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, always GMT).
std::string http_date(std::chrono::system_clock::time_point when);
std::string http_date(std::int64_t unix_seconds);
// Parses the three HTTP date forms; nullopt when none matches.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace web
