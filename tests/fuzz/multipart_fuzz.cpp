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
    auto media = web::parse_media_type(text.substr(0, nl));
    if (!media) {
        return 0;
    }
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end()) {
        return 0;
    }
    // A small memory budget so file parts also take the temporary-file path.
    web::Spool body(256);
    if (!body.append(text.substr(nl + 1))) {
        return 0;
    }
    if (auto form = web::parse_multipart(body, boundary->second, 128)) {
        for (const auto& [name, parts] : form->files) {
            for (const auto& part : parts) {
                auto content = part.read_all();
                if (!content || content->size() != part.size) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
