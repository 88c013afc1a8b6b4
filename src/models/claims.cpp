/*
 * Converts session claims to compact JSON and back, and joins that to token signing and
 * verification. A token is issued by passing claims through to_json into the signer; it is
 * accepted by checking the signature first, then parsing the payload, then testing its times. The
 * read helpers share one convention: an empty optional means no error, which covers an absent or
 * null member whose field simply keeps its default. The write helpers begin with a comma, so they
 * work only after a first member has been written.
 */
#include "models/claims.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/jwt.h"

namespace models {
namespace {

using nlohmann::json;

// A JSON string that stays inert inside HTML and script text: <, > and & and the two JavaScript line
// separators are written as escapes, invalid UTF-8 as U+FFFD.
std::string quote(const std::string& text) {
    // With ASCII escaping off, U+2028 and U+2029 come out as raw UTF-8, which is why the loop
    // below matches bytes. The replace handler matters because the default one throws on invalid
    // UTF-8.
    std::string dumped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        char c = dumped[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
                   (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
            // The separators are the byte triples E2 80 A8 and E2 80 A9. Skipping two here plus
            // the loop's own step passes all three; other characters starting with E2 are copied
            // unchanged.
            out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The name goes out unescaped, here and in write_text, so it must be a plain literal that needs no
// quoting.
void write_time(std::string& out, const char* name, const std::optional<NumericDate>& t) {
    if (t) {
        out += ",\"";
        out += name;
        out += "\":";
        out += std::to_string(t->time_since_epoch().count());
    }
}

void write_text(std::string& out, const char* name, const std::string& text) {
    if (!text.empty()) {
        out += ",\"";
        out += name;
        out += "\":";
        out += quote(text);
    }
}

// Always holds an error; the optional return type lets the readers return it directly.
std::optional<auth::Error> wrong_kind(const char* name, const char* wanted) {
    return auth::Error{std::string("claim \"") + name + "\" is not " + wanted};
}

std::optional<auth::Error> read_integer(const json& object, const char* name, std::int64_t& field) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    // This test must precede is_number_integer(), which is also true for unsigned values. The
    // parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and is
    // refused instead of wrapping to a negative number, while -5 takes the signed branch.
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong_kind(name, "a 64-bit integer");
        }
        field = static_cast<std::int64_t>(it->get<std::uint64_t>());
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        field = it->get<std::int64_t>();
        return std::nullopt;
    }
    return wrong_kind(name, "an integer");
}

std::optional<auth::Error> read_text(const json& object, const char* name, std::string& field) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        return wrong_kind(name, "a text");
    }
    field = it->get<std::string>();
    return std::nullopt;
}

std::optional<auth::Error> read_audience(const json& object, std::vector<std::string>& field) {
    auto it = object.find("aud");
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    // A lone text becomes a list of one, so to_json writes it back as an array.
    if (it->is_string()) {
        field = {it->get<std::string>()};
        return std::nullopt;
    }
    if (!it->is_array()) {
        return wrong_kind("aud", "a text or a list of texts");
    }
    // Collected apart from the field, so a bad item halfway through leaves the field untouched.
    std::vector<std::string> audience;
    for (const auto& item : *it) {
        if (!item.is_string()) {
            return wrong_kind("aud", "a text or a list of texts");
        }
        audience.push_back(item.get<std::string>());
    }
    field = std::move(audience);
    return std::nullopt;
}

std::optional<auth::Error> read_time(const json& object, const char* name,
                                     std::optional<NumericDate>& field) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return wrong_kind(name, "a time within range");
        }
        field = NumericDate(std::chrono::seconds(static_cast<std::int64_t>(it->get<std::uint64_t>())));
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        field = NumericDate(std::chrono::seconds(it->get<std::int64_t>()));
        return std::nullopt;
    }
    if (it->is_number_float()) {
        // A fraction of a second is dropped toward the past, as a clock reading is cut down to its second.
        double seconds = std::floor(it->get<double>());
        // The upper bound is exclusive because 2^63 itself does not fit in an int64_t, and casting
        // an out-of-range double is undefined. The negated form also refuses NaN. A value of -1.5
        // has become -2 by this point and passes.
        if (!(seconds >= -0x1p63 && seconds < 0x1p63)) {
            return wrong_kind(name, "a time within range");
        }
        field = NumericDate(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
        return std::nullopt;
    }
    return wrong_kind(name, "a number");
}

}  // namespace

std::string Claims::to_json() const {
    // These two members are unconditional, which gives every later one something to put its comma
    // after: user 7 with role 2 and expiry 100 yields {"UserID":7,"Role":2,"exp":100}.
    std::string out = "{\"UserID\":" + std::to_string(UserID) + ",\"Role\":" + std::to_string(Role);
    write_text(out, "iss", Registered.Issuer);
    write_text(out, "sub", Registered.Subject);
    if (!Registered.Audience.empty()) {
        out += ",\"aud\":[";
        for (std::size_t i = 0; i < Registered.Audience.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += quote(Registered.Audience[i]);
        }
        out += ']';
    }
    write_time(out, "exp", Registered.ExpiresAt);
    write_time(out, "nbf", Registered.NotBefore);
    write_time(out, "iat", Registered.IssuedAt);
    write_text(out, "jti", Registered.ID);
    out += '}';
    return out;
}

auth::Result<Claims> ParseClaims(std::string_view text) {
    // The false argument turns off exceptions, so malformed text yields a discarded value.
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded()) {
        return base::Fail(auth::Error{"claims are not valid JSON"});
    }
    if (!object.is_object()) {
        return base::Fail(auth::Error{"claims are not a JSON object"});
    }
    Claims claims;
    RegisteredClaims& r = claims.Registered;
    // The braced list runs all the readers, left to right, before the loop starts. With several
    // bad members, the first in this order is the one reported, and the partly filled claims are
    // dropped.
    for (auto error : {read_integer(object, "UserID", claims.UserID),
                       read_integer(object, "Role", claims.Role), read_text(object, "iss", r.Issuer),
                       read_text(object, "sub", r.Subject), read_audience(object, r.Audience),
                       read_time(object, "exp", r.ExpiresAt), read_time(object, "nbf", r.NotBefore),
                       read_time(object, "iat", r.IssuedAt), read_text(object, "jti", r.ID)}) {
        if (error) {
            return base::Fail(std::move(*error));
        }
    }
    return claims;
}

Claims NewSessionClaims(std::int64_t user_id, std::int64_t role,
                        std::chrono::system_clock::time_point expires_at,
                        std::chrono::system_clock::time_point issued_at) {
    Claims claims{.UserID = user_id, .Role = role, .Registered = {}};
    // Floor rounds toward the past even before 1970, where a plain duration cast would round
    // toward zero.
    claims.Registered.ExpiresAt = std::chrono::floor<std::chrono::seconds>(expires_at);
    claims.Registered.IssuedAt = std::chrono::floor<std::chrono::seconds>(issued_at);
    return claims;
}

auth::Result<std::string> SignSessionToken(const Claims& claims, std::string_view key) {
    return auth::sign_hs256(kSessionTokenHeader, claims.to_json(), key);
}

auth::Result<Claims> ParseSessionToken(std::string_view token, std::string_view key,
                                       std::chrono::system_clock::time_point now) {
    // The signature comes first, so ParseClaims only sees a payload that was verified with the
    // key.
    auto verified = auth::verify_hs256(token, key);
    if (!verified) {
        return base::Fail(std::move(verified.error()));
    }
    auto parsed = ParseClaims(*verified);
    if (!parsed) {
        return parsed;
    }
    if (auto timely = auth::check_times(parsed->Registered.ExpiresAt, parsed->Registered.NotBefore, now);
        !timely) {
        return base::Fail(std::move(timely.error()));
    }
    return parsed;
}

}  // namespace models
