#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/headers.h"
#include "web/spool.h"
#include "web/url.h"

namespace web {

// One uploaded file of a multipart form. Content within the form's memory budget stays in memory, the rest
// lies in an unlinked temporary file that goes away with the last copy of the part.
struct FilePart {
    std::string filename;  // the final element of the name the client gave
    Headers headers;       // the part's own header
    std::uint64_t size = 0;
    std::shared_ptr<const Spool> content;

    SpoolReader open() const { return SpoolReader(*content); }
    Err read_all(std::string& out) const { return content->read_all(out); }
    Err copy_to(int fd) const { return content->copy_to(fd); }
};

struct MultipartForm {
    Values values;
    std::map<std::string, std::vector<FilePart>, std::less<>> files;
};

// Reads a multipart/form-data body. Text fields may take max_memory plus 10 MiB in all; file content beyond
// max_memory (shared by all files) goes to temporary files.
Err parse_multipart(const Spool& body, std::string_view boundary, std::int64_t max_memory,
                    MultipartForm& out);

// Splits a header value like `form-data; name="a"` into its lower-cased value and parameters (names
// lower-cased). An error when the value is malformed.
Err parse_media_type(std::string_view value, std::string& type, std::map<std::string, std::string>& params);

}  // namespace web
