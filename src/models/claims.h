#pragma once

// The content of a session token and the token itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/error.h"

namespace models {

// Token times are whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

// The registered claims every token may carry; an empty text or list and an absent time count as unset.
struct RegisteredClaims {
    std::string Issuer;                    // "iss"
    std::string Subject;                   // "sub"
    std::vector<std::string> Audience;     // "aud"
    std::optional<NumericDate> ExpiresAt;  // "exp"
    std::optional<NumericDate> NotBefore;  // "nbf"
    std::optional<NumericDate> IssuedAt;   // "iat"
    std::string ID;                        // "jti"
};

struct Claims {
    std::int64_t UserID = 0;
    std::int64_t Role = 0;
    RegisteredClaims Registered;

    std::vector<std::string> GetAudience() const { return Registered.Audience; }
    std::optional<NumericDate> GetExpirationTime() const { return Registered.ExpiresAt; }
    std::optional<NumericDate> GetIssuedAt() const { return Registered.IssuedAt; }
    std::string GetIssuer() const { return Registered.Issuer; }
    std::optional<NumericDate> GetNotBefore() const { return Registered.NotBefore; }
    std::string GetSubject() const { return Registered.Subject; }

    // Compact JSON: "UserID" and "Role" always, then each registered claim that is set, in the order
    // iss, sub, aud, exp, nbf, iat, jti.
    std::string to_json() const;
};

// Reads a JSON object strictly: a known member of the wrong kind fails, null leaves its field unset, unknown
// members are ignored. "UserID" and "Role" take integers only; times take any number, cut down to the second.
auth::Result<Claims> ParseClaims(std::string_view json);

// The claims of a login: the two ids, "exp" and "iat" cut down to the second, nothing else.
Claims NewSessionClaims(std::int64_t user_id, std::int64_t role,
                        std::chrono::system_clock::time_point expires_at,
                        std::chrono::system_clock::time_point issued_at);

inline constexpr std::string_view kSessionTokenHeader = R"({"alg":"HS256","typ":"JWT"})";

// Signs the claims with HS256 under kSessionTokenHeader, keyed with the raw bytes of the key.
auth::Result<std::string> SignSessionToken(const Claims& claims, std::string_view key);

// Accepts a token only if it is HS256-signed with the key, its claims read cleanly, "now" is before its "exp"
// (if any) and not before its "nbf" (if any). The other registered claims play no part.
auth::Result<Claims> ParseSessionToken(std::string_view token, std::string_view key,
                                       std::chrono::system_clock::time_point now);

}  // namespace models
