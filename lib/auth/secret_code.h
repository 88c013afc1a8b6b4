#pragma once

#include <string>
#include <string_view>

#include "auth/error.h"

namespace auth {

// A code to hand to one person (an invitation): 32 bytes of the system's random source in URL-safe base64,
// 43 characters. Fails when the random source fails.
Result<std::string> new_secret_code();

// The lower-case hex SHA-256 of a code, as it is stored: the code itself is never kept.
std::string secret_code_digest(std::string_view code);

}  // namespace auth
