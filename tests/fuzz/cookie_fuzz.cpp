#include <string>

#include "fuzz.h"
#include "web/cookie.h"
#include "web/headers.h"

// Each line is one Cookie header; the whole text is also tried as an HTTP date and as a cookie to write.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    web::Headers headers;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        headers.add("Cookie", rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    for (const auto& c : web::read_cookies(headers)) {
        // A cookie read back is one that can be written again.
        if (web::cookie_string(c).empty()) {
            __builtin_trap();
        }
    }
    (void)web::read_cookies(headers, "session");
    (void)web::parse_http_date(text);
    web::Cookie written;
    const std::size_t eq = text.find('=');
    written.name = std::string(text.substr(0, eq));
    written.value = eq == std::string_view::npos ? std::string() : std::string(text.substr(eq + 1));
    written.path = std::string(text);
    const std::string line = web::cookie_string(written);
    if (line.find_first_of("\r\n") != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
