#include <chrono>
#include <string>

#include "auth/jwt.h"
#include "fuzz.h"
#include "models/claims.h"

namespace {

constexpr std::string_view kKey = "fuzz-key";

}  // namespace

// The input as a token to verify, and as the claims of a token signed with the key, so the claims reader
// sees every shape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    const auto now = std::chrono::system_clock::now();
    (void)models::ParseSessionToken(text, kKey, now);
    (void)auth::verify_hs256(text, kKey);
    auto signed_token = auth::sign_hs256(models::kSessionTokenHeader, text, kKey);
    if (!signed_token) {
        __builtin_trap();
    }
    auto parsed = models::ParseSessionToken(*signed_token, kKey, now);
    if (parsed) {
        // Claims that read cleanly survive being written and read again.
        auto again = models::ParseClaims(parsed->to_json());
        if (!again || again->UserID != parsed->UserID || again->Role != parsed->Role) {
            __builtin_trap();
        }
    }
    return 0;
}
