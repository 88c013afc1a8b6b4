#include <string>

#include "fuzz.h"
#include "web/url.h"

namespace {

// Every byte but letters and digits as %XX, so the text decodes to exactly the bytes.
std::string escape_all(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(ch);
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

}  // namespace

// A url-encoded body or query: parsed into values, and each decoder run on the whole text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    web::Values values;
    if (web::parse_query(text, values)) {
        // Every pair came out whole: encoding the values again and parsing gives the same values.
        std::string again;
        for (const auto& [name, list] : values.map()) {
            for (const auto& value : list) {
                again += again.empty() ? "" : "&";
                again += escape_all(name) + "=" + escape_all(value);
            }
        }
        web::Values reparsed;
        if (!web::parse_query(again, reparsed) || reparsed.map() != values.map()) {
            __builtin_trap();
        }
    }
    (void)web::query_unescape(text);
    (void)web::path_unescape(text);
    (void)web::clean_path(text);
    (void)web::clean_request_path(text);
    return 0;
}
