#pragma once

#include <string>
#include <string_view>

#include "web/response.h"

namespace web {

// Serves root as FileServer does, with what browsers need to cache and compress assets:
// - a file with a "NAME.gz" sibling is answered from the sibling, with `Content-Encoding: gzip`, to clients
//   whose Accept-Encoding takes gzip; either way such a file's answers carry `Vary: Accept-Encoding`;
// - a file whose name carries a content hash ("app.0123456789abcdef.css", see is_versioned_name) may be
//   cached for a year and never revalidated; every other file is revalidated on each use.
Handler StaticFiles(std::string root);

// Whether the file name has a segment of exactly 16 lowercase hex digits before its extension.
bool is_versioned_name(std::string_view path);

// Whether an Accept-Encoding value admits gzip: "gzip" (or "*" where gzip is not named) with a q above 0.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace web
