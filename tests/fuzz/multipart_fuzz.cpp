#include <map>
#include <string>

#include "fuzz.h"
#include "web/multipart.h"

// The first line is the Content-Type value (its boundary is used), the rest the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
        return 0;
    }
    std::string type;
    std::map<std::string, std::string> params;
    if (web::parse_media_type(text.substr(0, nl), type, params)) {
        return 0;
    }
    auto boundary = params.find("boundary");
    if (boundary == params.end()) {
        return 0;
    }
    // A small memory budget so file parts also take the temporary-file path.
    web::Spool body(256);
    if (body.append(text.substr(nl + 1))) {
        return 0;
    }
    web::MultipartForm form;
    if (!web::parse_multipart(body, boundary->second, 128, form)) {
        for (const auto& [name, parts] : form.files) {
            for (const auto& part : parts) {
                std::string content;
                if (part.read_all(content) || content.size() != part.size) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
