/*
 * Tests session claims from their JSON form up to the signed token. NewSessionClaims and to_json
 * build the payload, ParseClaims reads it back, and ParseSessionToken combines signature, header,
 * claim and time checks. Most token cases go through token_with, which signs any payload or header
 * as given. The current time is passed in as an argument, so the results depend on the fixed kT
 * and not on the clock.
 */
#include "models/claims.h"

#include <gtest/gtest.h>

#include "auth/base64url.h"
#include "auth/jwt.h"

namespace {

using namespace std::chrono_literals;
using models::NumericDate;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "campaign-secret";
const NumericDate kT{seconds{1700000000}};  // 2023-11-14 22:13:20 UTC

// Signs header and payload unchanged, even when they are not valid claims. A token made with kKey
// therefore has a correct signature, and a rejection must come from its content. If signing fails
// the test is marked failed and an empty string comes back.
std::string token_with(std::string_view payload, std::string_view header = models::kSessionTokenHeader,
                       std::string_view key = kKey) {
    auto signed_token = auth::sign_hs256(header, payload, key);
    EXPECT_TRUE(signed_token);
    return signed_token.value_or("");
}

TEST(Claims, LoginClaimsAreTheTwoIdsAndWholeSecondTimes) {
    // The extra 700 ms must vanish from both times: 1700000000.7 is written as 1700000000, and
    // twelve hours later as 1700043200.
    const auto issued = system_clock::time_point(kT) + 700ms;
    models::Claims claims = models::NewSessionClaims(7, 3, issued + 12h, issued);
    EXPECT_EQ(claims.to_json(), R"({"UserID":7,"Role":3,"exp":1700043200,"iat":1700000000})");

    auto token = models::SignSessionToken(claims, kKey);
    ASSERT_TRUE(token);
    // The first segment, up to the first dot, is the encoded header.
    EXPECT_EQ(auth::base64url_decode((*token).substr(0, (*token).find('.'))),
              R"({"alg":"HS256","typ":"JWT"})");
    auto verified = auth::verify_hs256(*token, kKey);
    EXPECT_EQ(*verified, R"({"UserID":7,"Role":3,"exp":1700043200,"iat":1700000000})");
}

TEST(Claims, WritesEveryRegisteredClaimInItsPlace) {
    models::Claims claims;
    // UserID and Role are written even when zero, while registered claims that are not set leave
    // no member behind.
    EXPECT_EQ(claims.to_json(), R"({"UserID":0,"Role":0})");

    claims.Registered = {.Issuer = "doorstep",
                         .Subject = "<b>&</b>",
                         .Audience = {"web", "app"},
                         .ExpiresAt = kT + 60s,
                         .NotBefore = kT - 60s,
                         .IssuedAt = kT,
                         .ID = "line\u2028sep \"q\""};
    claims.UserID = -1;
    EXPECT_EQ(claims.to_json(),
              R"({"UserID":-1,"Role":0,"iss":"doorstep","sub":"\u003cb\u003e\u0026\u003c/b\u003e",)"
              R"("aud":["web","app"],"exp":1700000060,"nbf":1699999940,"iat":1700000000,)"
              R"("jti":"line\u2028sep \"q\""})");

    // Reading the output back must undo the escapes and restore each field.
    auto back = models::ParseClaims(claims.to_json());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->UserID, -1);
    EXPECT_EQ(back->GetIssuer(), "doorstep");
    EXPECT_EQ(back->GetSubject(), "<b>&</b>");
    EXPECT_EQ(back->GetAudience(), (std::vector<std::string>{"web", "app"}));
    EXPECT_EQ(back->GetExpirationTime(), kT + 60s);
    EXPECT_EQ(back->GetNotBefore(), kT - 60s);
    EXPECT_EQ(back->GetIssuedAt(), kT);
    EXPECT_EQ(back->Registered.ID, claims.Registered.ID);
}

TEST(Claims, ReadsKnownMembersAndSkipsTheRest) {
    // Times are rounded down, not towards zero: 1700000000.9 gives kT and -0.5 gives -1. Null
    // counts as absent, a single aud text becomes a list of one, names are case-sensitive, and of
    // two equal members the last wins. The largest 64-bit UserID must survive exactly, which a
    // detour through double would not allow.
    struct Case {
        const char* json;
        std::int64_t user_id;
        std::vector<std::string> audience;
        std::optional<NumericDate> exp;
    };
    const Case cases[] = {
        {R"({})", 0, {}, std::nullopt},
        {R"({"UserID":9223372036854775807,"extra":[1,{"x":null}],"userid":"ignored"})",
         INT64_MAX,
         {},
         std::nullopt},
        {R"({"UserID":null,"aud":null,"exp":null,"iss":null})", 0, {}, std::nullopt},
        {R"({"aud":"web"})", 0, {"web"}, std::nullopt},
        {R"({"aud":[]})", 0, {}, std::nullopt},
        {R"({"exp":1700000000.9})", 0, {}, kT},
        {R"({"exp":1.7e9})", 0, {}, kT},
        {R"({"exp":-0.5})", 0, {}, NumericDate{seconds{-1}}},
        {R"({"UserID":1,"UserID":2})", 2, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = models::ParseClaims(c.json);
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message;
        EXPECT_EQ(parsed->UserID, c.user_id) << c.json;
        EXPECT_EQ(parsed->GetAudience(), c.audience) << c.json;
        EXPECT_EQ(parsed->GetExpirationTime(), c.exp) << c.json;
    }
}

TEST(Claims, MembersOfTheWrongKindFail) {
    // UserID needs a plain integer, so 5.0 and 5e2 fail although their values are whole; times do
    // accept exponents. 9223372036854775808 is one more than INT64_MAX, and 1e300 is a number but
    // far too large for a count of seconds. The last cases are roots that are not objects, cut-off
    // text and empty input.
    const char* cases[] = {
        R"({"UserID":"5"})",
        R"({"UserID":5.5})",
        R"({"UserID":5.0})",
        R"({"UserID":5e2})",
        R"({"UserID":9223372036854775808})",
        R"({"Role":true})",
        R"({"Role":[3]})",
        R"({"exp":"123"})",
        R"({"nbf":false})",
        R"({"iat":{}})",
        R"({"exp":1e300})",
        R"({"aud":5})",
        R"({"aud":["web",5]})",
        R"({"aud":[["web"]]})",
        R"({"iss":5})",
        R"({"sub":["x"]})",
        R"({"jti":1})",
        R"([])",
        R"(null)",
        R"("UserID")",
        R"({"UserID":5)",
        "",
    };
    for (const char* json : cases) {
        EXPECT_FALSE(models::ParseClaims(json)) << json;
    }
}

TEST(SessionToken, AcceptsOnlyGenuineCurrentTokens) {
    const auto now = system_clock::time_point(kT);
    const std::string good = token_with(R"({"UserID":7,"Role":3,"exp":1700000001,"iat":1699956800})");
    struct Case {
        const char* what;
        std::string token;
        bool valid;
    };
    // With now at 1700000000, a token is valid while nbf <= now < exp: nbf equal to now passes,
    // exp equal to now fails. The HS512 and none tokens carry a correct HS256 signature, so their
    // header alone must get them refused. The last case swaps the first payload character for '!',
    // which is outside the base64url alphabet.
    const Case cases[] = {
        {"issued by the login", good, true},
        {"no times at all", token_with(R"({"UserID":7,"Role":3})"), true},
        {"iss, sub, aud, jti and a future iat play no part",
         token_with(R"({"UserID":7,"Role":3,"iss":"x","sub":"y","aud":"z","jti":"w","iat":1800000000})"),
         true},
        {"nbf now", token_with(R"({"UserID":7,"Role":3,"nbf":1700000000})"), true},
        {"expires now", token_with(R"({"UserID":7,"Role":3,"exp":1700000000})"), false},
        {"expired", token_with(R"({"UserID":7,"Role":3,"exp":1699999999})"), false},
        {"nbf in the future", token_with(R"({"UserID":7,"Role":3,"nbf":1700000001})"), false},
        {"another key", token_with(R"({"UserID":7,"Role":3})", models::kSessionTokenHeader, "other"), false},
        {"alg HS512", token_with(R"({"UserID":7,"Role":3})", R"({"alg":"HS512","typ":"JWT"})"), false},
        {"alg none", token_with(R"({"UserID":7,"Role":3})", R"({"alg":"none","typ":"JWT"})"), false},
        {"UserID a text", token_with(R"({"UserID":"7","Role":3})"), false},
        {"exp a text", token_with(R"({"UserID":7,"Role":3,"exp":"1800000000"})"), false},
        {"claims not JSON", token_with(R"({"UserID":7)"), false},
        {"two segments", good.substr(0, good.rfind('.')), false},
        {"payload not base64url", good.substr(0, good.find('.') + 1) + "!" + good.substr(good.find('.') + 2),
         false},
    };
    for (const auto& c : cases) {
        auto parsed = models::ParseSessionToken(c.token, kKey, now);
        EXPECT_EQ(parsed.ok(), c.valid) << c.what;
        // The claims are read only when parsing succeeded, so a wrong rejection shows up as a
        // failure above and not as access to an empty result.
        if (parsed && c.valid) {
            EXPECT_EQ(parsed->UserID, 7) << c.what;
            EXPECT_EQ(parsed->Role, 3) << c.what;
        }
    }
}

TEST(SessionToken, ExpiryIsExactToTheInstant) {
    const std::string token =
        models::SignSessionToken(models::NewSessionClaims(5, 1, kT + 12h, kT), kKey).value_or("");
    const auto expiry = system_clock::time_point(kT + 12h);
    // now is compared with its fraction of a second: one millisecond before the expiry still
    // passes, the expiry itself does not.
    EXPECT_TRUE(models::ParseSessionToken(token, kKey, expiry - 1ms));
    EXPECT_FALSE(models::ParseSessionToken(token, kKey, expiry));
}

}  // namespace
