#pragma once

#include "web/request.h"
#include "web/response.h"

namespace web {

// Bodies smaller than this go out as they are: gzip's header and trailer would eat most of the saving.
inline constexpr std::size_t kCompressMin = 1024;

// Gzips a finished answer held in memory for a client whose Accept-Encoding takes gzip: a rendered page, a
// script's JSON, an export. The server calls it on the worker that made the answer, never on an I/O thread,
// so the static files (answered there, with precompressed siblings of their own) stay as they are. Only
// text-like content types, bodies of kCompressMin or more, and answers no handler encoded itself; such
// answers say Vary: Accept-Encoding either way, so a cache keeps both forms apart. Compresses at the fastest
// level: a page's answer costs well under a millisecond of the worker's time and still shrinks to a fifth.
void CompressAnswer(const Request& r, ResponseWriter& w);

}  // namespace web
