#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// URL-safe base64 without padding ("-" and "_" in place of "+" and "/").
std::string base64url_encode(std::string_view bytes);

// Strict decoding: padding, whitespace, characters outside the URL-safe alphabet and lengths that no
// encoding produces are refused. Unused low bits of the last character are ignored.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace auth
