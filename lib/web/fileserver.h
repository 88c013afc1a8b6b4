#pragma once

#include <string>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace web {

// Removes the prefix from the decoded path (and from the escaped path, when the request has one) and hands a
// copy of the request to the handler; a path without the prefix is answered 404. The request itself is not
// changed.
Handler StripPrefix(std::string prefix, Handler handler);

// Serves the files below root. The request path is cleaned and taken as rooted, and the file is opened
// beneath root (openat2 with RESOLVE_BENEATH, Linux 5.6 or later), so neither a path nor a symlink leads out
// of the directory: such a request answers 404, while a symlink that stays inside is followed. Directories
// are never listed: they answer 404 like missing files.
Handler FileServer(std::string root);

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view filename);

}  // namespace web
