/*
 * Tests HS256 token signing, verification and the separate check of token times. sign_hs256 joins
 * the encoded header, payload and signature; verify_hs256 checks such a token and hands back the
 * payload text. Verification doesn't look at the times: it accepts payloads here whose exp is long
 * past, so a caller has to run check_times as well. Most tests build their tokens with the local
 * sign helper, then alter the token, the header or the key.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "auth/base64url.h"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "campaign-secret";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kPayload = R"({"UserID":7,"Role":3,"exp":1700043200,"iat":1700000000})";

// EXPECT is used because ASSERT returns from the function and can't do so where a value is due. A
// failed signing is reported and gives "", and the test carries on.
std::string sign(std::string_view header, std::string_view payload, std::string_view key = kKey) {
    auto signed_token = auth::sign_hs256(header, payload, key);
    EXPECT_TRUE(signed_token);
    return signed_token.value_or("");
}

// A token whose signature is right for whatever header it carries, to show that only HS256 is accepted.
std::string with_header(std::string_view header) {
    return sign(header, kPayload);
}

TEST(Jwt, MatchesAPublishedHs256Example) {
    // Header and payload with their original line breaks; the key is given in base64url.
    const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
    const std::string payload =
        "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
    auto key = auth::base64url_decode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_TRUE(key.has_value());
    const std::string expected =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
        ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
        ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // An HMAC has no random part, so the whole token can be compared character by character.
    EXPECT_EQ(sign(header, payload, *key), expected);
    auto verified = auth::verify_hs256(expected, *key);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(*verified, payload);
}

TEST(Jwt, SignsTheTextsAsGivenAndVerifiesThem) {
    std::string token = sign(kHeader, kPayload);
    // The first segment encodes the header's exact bytes; parsing and rewriting the JSON could
    // change spacing or order and break this.
    EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    auto verified = auth::verify_hs256(token, kKey);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(*verified, kPayload);
}

TEST(Jwt, RefusesTokensThatAreNotGenuineHs256) {
    const std::string good = sign(kHeader, kPayload);
    const auto dot1 = good.find('.');
    const auto dot2 = good.rfind('.');
    // The first character of a segment carries only significant bits, unlike the last one.
    std::string flipped_signature = good;
    // Choosing 'B' when the character is already 'A' makes sure it changes. A 32-byte signature
    // takes 43 characters, or 258 bits, so the last character has two spare bits and a change
    // there might leave the bytes as they were.
    flipped_signature[dot2 + 1] = flipped_signature[dot2 + 1] == 'A' ? 'B' : 'A';
    std::string flipped_payload = good;
    flipped_payload[dot1 + 3] = flipped_payload[dot1 + 3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string token;
    };
    // Truncating by two leaves 41 signature characters, one more than a multiple of four, which no
    // encoding produces. The with_header cases carry correct signatures, so only their headers can
    // get them refused.
    const Case cases[] = {
        {"empty", ""},
        {"one segment", good.substr(0, dot1)},
        {"two segments", good.substr(0, dot2)},
        {"four segments", good + ".x"},
        {"signed with another key", sign(kHeader, kPayload, "other-secret")},
        {"signature changed", flipped_signature},
        {"payload changed", flipped_payload},
        {"signature dropped", good.substr(0, dot2 + 1)},
        {"signature truncated", good.substr(0, good.size() - 2)},
        {"signature padded", good + "="},
        {"header padded", good.substr(0, dot1) + "=" + good.substr(dot1)},
        {"header not base64url", "e+J" + good.substr(3)},
        {"payload not base64url", good.substr(0, dot1 + 1) + "*" + good.substr(dot1 + 2)},
        {"alg HS512", with_header(R"({"alg":"HS512","typ":"JWT"})")},
        {"alg none", with_header(R"({"alg":"none","typ":"JWT"})")},
        {"alg hs256 in lower case", with_header(R"({"alg":"hs256"})")},
        {"alg not a text", with_header(R"({"alg":["HS256"]})")},
        {"no alg", with_header(R"({"typ":"JWT"})")},
        {"header not JSON", with_header(R"({"alg":"HS256")")},
        {"header a JSON text", with_header(R"("HS256")")},
        {"header empty", with_header("")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(auth::verify_hs256(c.token, kKey)) << c.what;
    }
}

// Other members are ignored whatever their type, as with the numeric kid, and typ may be absent.
TEST(Jwt, AlgHs256IsAllTheHeaderMustSay) {
    for (auto header : {R"({"alg":"HS256"})", R"({"typ":"anything","alg":"HS256","kid":1})"}) {
        EXPECT_TRUE(auth::verify_hs256(with_header(header), kKey)) << header;
    }
}

TEST(Jwt, EmptyKeyIsRefused) {
    EXPECT_FALSE(auth::sign_hs256(kHeader, kPayload, ""));
    EXPECT_FALSE(auth::verify_hs256(sign(kHeader, kPayload), ""));
}

// exp is exclusive and nbf inclusive: with exp = t, one millisecond earlier is valid and t itself
// is not, while with nbf = t the token becomes valid at t.
TEST(Jwt, TimeRulesHaveNoLeeway) {
    const sys_seconds t{seconds{1700000000}};
    const auto ms = [&](int offset) {
        return system_clock::time_point(t) + std::chrono::milliseconds(offset);
    };
    struct Case {
        const char* what;
        std::optional<sys_seconds> exp;
        std::optional<sys_seconds> nbf;
        system_clock::time_point now;
        bool valid;
    };
    // The clock ticks finer than a second, so converting INT64_MAX or INT64_MIN seconds to its
    // unit would overflow and could reverse the answer. The last two cases need the comparison to
    // hold at those extremes.
    const Case cases[] = {
        {"no times", std::nullopt, std::nullopt, ms(0), true},
        {"just before exp", t, std::nullopt, ms(-1), true},
        {"at exp", t, std::nullopt, ms(0), false},
        {"within the second of exp", t, std::nullopt, ms(300), false},
        {"just before nbf", std::nullopt, t, ms(-1), false},
        {"at nbf", std::nullopt, t, ms(0), true},
        {"between nbf and exp", t + seconds{10}, t, ms(5000), true},
        {"nbf after exp", t, t + seconds{10}, ms(5000), false},
        {"exp far beyond the clock's range", sys_seconds{seconds{INT64_MAX}}, std::nullopt, ms(0), true},
        {"nbf far before the clock's range", std::nullopt, sys_seconds{seconds{INT64_MIN}}, ms(0), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::check_times(c.exp, c.nbf, c.now).ok(), c.valid) << c.what;
    }
}

}  // namespace
