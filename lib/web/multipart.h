#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/error.h"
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
    Result<std::string> read_all() const { return content->read_all(); }
    Result<void> copy_to(int fd) const { return content->copy_to(fd); }
};

struct MultipartForm {
    Values values;
    std::map<std::string, std::vector<FilePart>, std::less<>> files;
};

// Bounds no real form meets, so that a crafted body is refused while it is read, before what it describes
// is built: the parts of any kind, one part's header block, and the bytes the form holds besides file
// content (every header block, field names and text values). A browser's form has a few dozen parts with
// headers of a few hundred bytes; the text of a url-encoded form is bounded at 10 MiB as well.
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxPartHeaderBytes = 16 << 10;
inline constexpr std::int64_t kMaxMultipartHeldBytes = 10 << 20;

// Reads a multipart/form-data body. File content within max_memory (shared by all files) stays in memory,
// the rest goes to temporary files. More parts, a larger part header or more held bytes than the bounds
// above is an error, found at the part that passes the bound.
Result<MultipartForm> parse_multipart(const Spool& body, std::string_view boundary, std::int64_t max_memory);

// A header value like `form-data; name="a"`: its lower-cased value and its parameters (names lower-cased).
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};

// Splits a header value into its media type; an error when the value is malformed.
Result<MediaType> parse_media_type(std::string_view value);

}  // namespace web
