#pragma once

#include <string>
#include <string_view>

namespace utils {

// The URL of a file under static/ for a page to link: its content-hashed copy under /static/dist/ as the
// asset build's manifest (static/dist/manifest.json, relative to the working directory) names it, or the
// plain
// "/static/<path>" when the manifest is missing or does not list the path. The manifest is read again when
// the file changes.
std::string AssetURL(std::string_view path);

}  // namespace utils
