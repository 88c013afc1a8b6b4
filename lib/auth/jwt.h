#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/error.h"

namespace auth {

// Compact HS256 tokens: base64url(header) "." base64url(payload) "." base64url(HMAC-SHA256 of the first two
// segments as written, keyed with the raw key bytes).

// Signs the two JSON texts exactly as given. An empty key is refused.
Result<std::string> sign_hs256(std::string_view header_json, std::string_view payload_json,
                               std::string_view key);

// Accepts only three segments whose header is a JSON object with "alg" equal to "HS256" and whose signature
// matches (compared in constant time); gives the decoded payload, JSON text not yet parsed. The payload is
// not looked at: its time claims go to check_times.
Result<std::string> verify_hs256(std::string_view token, std::string_view key);

// The two time rules, without leeway: before "exp" (if set) and not before "nbf" (if set).
Result<void> check_times(std::optional<std::chrono::sys_seconds> expires_at,
                         std::optional<std::chrono::sys_seconds> not_before,
                         std::chrono::system_clock::time_point now);

// For tokens that must end: an error when "exp" is not set, as for an expired token. A token without it
// would stay valid for as long as its key does.
Result<void> require_expiry(std::optional<std::chrono::sys_seconds> expires_at);

}  // namespace auth
