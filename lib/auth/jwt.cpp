/*
 * Signs and verifies compact HS256 tokens and checks their time claims. Signing and verifying
 * share one HMAC helper, run over the encoded header and payload with the dot between them.
 * Verification returns the payload text without reading its claims, so the caller has to parse
 * them and pass them to the time checks itself. Failures come back as error results with a short
 * message.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <nlohmann/json.hpp>

#include "auth/base64url.h"

namespace auth {
namespace {

using Digest = std::array<unsigned char, 32>;

// Gives nullopt when OpenSSL fails or reports a length other than 32, so the zero-filled buffer is
// never used as a MAC.
std::optional<Digest> hmac_sha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) == nullptr ||
        len != out.size()) {
        return std::nullopt;
    }
    return out;
}

// Parsing runs with exceptions off: broken JSON becomes a discarded value, which is no object and
// gives false. The string check must come before get_ref, which throws on a value of another type.
bool header_names_hs256(std::string_view header_json) {
    auto header = nlohmann::json::parse(header_json, nullptr, false);
    if (!header.is_object()) {
        return false;
    }
    auto alg = header.find("alg");
    return alg != header.end() && alg->is_string() && alg->get_ref<const std::string&>() == "HS256";
}

base::Failure<Error> invalid(std::string message) {
    return {Error{std::move(message)}};
}

}  // namespace

Result<std::string> sign_hs256(std::string_view header_json, std::string_view payload_json,
                               std::string_view key) {
    if (key.empty()) {
        return base::Fail(Error{"signing key is empty"});
    }
    std::string token = base64url_encode(header_json);
    token += '.';
    token += base64url_encode(payload_json);
    // The MAC is taken before the second dot is appended, so it covers exactly the text that
    // verify_hs256 cuts off at that dot.
    auto mac = hmac_sha256(key, token);
    if (!mac) {
        return base::Fail(Error{"HMAC-SHA256 failed"});
    }
    token += '.';
    token += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
    return token;
}

Result<std::string> verify_hs256(std::string_view token, std::string_view key) {
    if (key.empty()) {
        return invalid("verification key is empty");
    }
    auto first = token.find('.');
    if (first == std::string_view::npos) {
        return invalid("token contains an invalid number of segments");
    }
    // For "aa.bb.cc" first is 2 and second is 5, so the payload is the 5 - 2 - 1 = 2 characters
    // from index 3. Another dot after the second makes a fourth segment and is refused.
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return invalid("token contains an invalid number of segments");
    }
    auto header = base64url_decode(token.substr(0, first));
    if (!header) {
        return invalid("token header is not valid base64url");
    }
    // The header never selects the algorithm: the MAC below is HMAC-SHA256 in every case, and a
    // token naming anything else, such as "none", ends here.
    if (!header_names_hs256(*header)) {
        return invalid("token is not signed with HS256");
    }
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) {
        return invalid("token payload is not valid base64url");
    }
    auto signature = base64url_decode(token.substr(second + 1));
    if (!signature) {
        return invalid("token signature is not valid base64url");
    }
    // Computed over the segments as received, not over re-encoded JSON, whose spacing or key order
    // could differ from what was signed.
    auto expected = hmac_sha256(key, token.substr(0, second));
    if (!expected) {
        return invalid("HMAC-SHA256 failed");
    }
    // The lengths are compared first because CRYPTO_memcmp reads the full 32 bytes from both
    // sides.
    if (signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
        return invalid("token signature is invalid");
    }
    return std::move(*payload);
}

// The expiry second itself is already too late, while the not-before second is already valid. With
// both at 100, a time of 99.9 floors to 99 and is too early, and 100.0 is expired.
Result<void> check_times(std::optional<std::chrono::sys_seconds> expires_at,
                         std::optional<std::chrono::sys_seconds> not_before,
                         std::chrono::system_clock::time_point now) {
    // Both bounds are whole seconds, so comparing the second that "now" falls in gives the same answers and
    // never scales a far-off claim into nanoseconds, where it would overflow.
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (expires_at && !(second < *expires_at)) {
        return base::Fail(Error{"token is expired"});
    }
    if (not_before && second < *not_before) {
        return base::Fail(Error{"token is not valid yet"});
    }
    return {};
}

// check_times lets a missing expiry pass, so a caller that needs an end has to call both.
Result<void> require_expiry(std::optional<std::chrono::sys_seconds> expires_at) {
    if (!expires_at) {
        return base::Fail(Error{"token has no expiry"});
    }
    return {};
}

}  // namespace auth
