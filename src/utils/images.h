#pragma once

// Posts' images: what counts as a picture at all, and the smaller copy the listings show.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace utils {

// The first bytes HasImageSignature looks at.
inline constexpr std::size_t kSignatureBytes = 16;
// The widest a listing's copy is, in pixels.
inline constexpr int kViewWidth = 1280;

// Whether the bytes open like a picture of a format browsers show: JPEG, PNG, GIF, WebP, AVIF or HEIC, BMP,
// TIFF or ICO. SVG is text that can carry scripts, so it is not one.
bool HasImageSignature(std::string_view head);

// The directory posts' images are written to and /uploads/ serves: UPLOADS_DIR, "uploads" when unset or
// empty.
std::string UploadsDir();

// The name of an upload's copy for listings: "7_123.png" gives "7_123.view.jpg". Uploads are named by the
// server with one dot, so a copy's name is never an upload's.
std::string ViewCopyName(std::string_view name);

// Writes beside the JPEG or PNG image `name` of directory `dir` its copy (ViewCopyName): a JPEG at most
// kViewWidth pixels wide, turned upright as its EXIF orientation says. Nothing is written when the image
// needs no copy (it is narrow and small already): the answer is then false. Fails when the image cannot be
// decoded here (another format, a damaged file, too many pixels); a half-written copy is removed.
base::Result<bool, std::string> MakeViewCopy(const std::string& dir, std::string_view name);

// The address a listing shows for an upload's address ("/uploads/NAME", a query kept): its copy's when the
// copy exists under UploadsDir(), else the address itself.
std::string ViewCopyURL(std::string_view imageURL);

}  // namespace utils
