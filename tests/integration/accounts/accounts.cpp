/*
 * Builds requests for tests of a running server and takes its answers apart: printed pages are
 * unescaped and freed of timestamps, tokens are encoded, signed and checked through OpenSSL, and
 * the process's stderr is cut into the lines logged since a mark. Signing and checking share the
 * same base64url and HMAC functions, so a token that CookieToken takes from an answer can go
 * straight to SignedWith. A log check needs Count() before the step and ExpectSince() after it,
 * since each call reads the whole stderr again and only the mark tells old lines from new.
 */
#include "accounts.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace accounts {

ProbeTemplates::ProbeTemplates() {
    dir_.Write("layout.html", R"({{define "layout"}}{{printf "%+v" .}}{{end}})");
    for (const char* page :
         {"register.html", "profile/profile.html", "dashboard/dashboard.html", "Schedual/schedual.html",
          "invitations/invitations.html", "invitations/register.html"}) {
        dir_.Write(page, "");
    }
}

ProbeServer::ProbeServer(testapp::AppOptions options) {
    // Replaces any template path the caller set. The templates member is declared before app, so
    // its files are already written when this body runs.
    options.templates = templates.path();
    app = std::make_unique<testapp::AppServer>(std::move(options));
}

std::string Unescape(std::string_view html) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&#43;", '+'}, {"&amp;", '&'},
    };
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        bool matched = false;
        // The text is read in a single pass and the output is not scanned again, so "&amp;lt;"
        // becomes "&lt;" and not "<".
        for (const auto& [entity, c] : kEntities) {
            if (html.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out += html[i++];
        }
    }
    return out;
}

namespace {

// Whether text at i has the shape, where 'd' stands for a digit.
bool Shaped(std::string_view text, std::size_t i, std::string_view shape) {
    // Needs i <= text.size(), or the unsigned subtraction would wrap round to a huge length.
    if (text.size() - i < shape.size()) {
        return false;
    }
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const char c = text[i + k];
        if (shape[k] == 'd' ? (c < '0' || c > '9') : c != shape[k]) {
            return false;
        }
    }
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string WithoutTimes(std::string_view body) {
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
        // For example, "At:2024-05-06 07:08:09.5 +0000 UTC Name:x" becomes "At:T Name:x": 19
        // characters of date and time, the fraction, the six of the offset and the zone name are
        // skipped, then one 'T' is written.
        if (!Shaped(body, i, "dddd-dd-dd dd:dd:dd")) {
            out += body[i++];
            continue;
        }
        i += 19;
        if (i < body.size() && body[i] == '.') {
            for (++i; i < body.size() && IsDigit(body[i]); ++i) {
            }
        }
        if (Shaped(body, i, " +dddd") || Shaped(body, i, " -dddd")) {
            i += 6;
        }
        // A zone name ends where the next field or the record does.
        if (i < body.size() && body[i] == ' ') {
            std::size_t end = i + 1;
            while (end < body.size() && body[end] != ' ' && body[end] != '}' && body[end] != ':') {
                ++end;
            }
            // A word that stops at ':' is the next field's key, not a zone, and has to stay in the
            // output; so does an empty word.
            if (end > i + 1 && (end == body.size() || body[end] != ':')) {
                i = end;
            }
        }
        out += 'T';
    }
    return out;
}

std::string B64UrlEncode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes but does not count. A 32-byte MAC needs 45, returns 44 and is 43 long
    // once its '=' is gone.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::optional<std::string> B64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (c == '+' || c == '/' || c == '=') {
            // EVP_DecodeBlock would take these characters, so they have to be refused before the
            // URL-safe ones are translated into them.
            return std::nullopt;
        }
    }
    const std::size_t pad = (4 - standard.size() % 4) % 4;
    // Three missing characters mean a last group of one character, whose 6 bits cannot hold a
    // byte.
    if (pad == 3) {
        return std::nullopt;
    }
    standard.append(pad, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
    // The digest is raw bytes and may contain NUL, so the length must be passed along.
    return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string SignedToken(std::string_view header_json, std::string_view payload_json, std::string_view key) {
    // The signature covers the encoded text. Neither part is parsed, so tests can also sign text
    // that is not JSON.
    const std::string signing_input = B64UrlEncode(header_json) + "." + B64UrlEncode(payload_json);
    return signing_input + "." + B64UrlEncode(HmacSha256(key, signing_input));
}

std::string CookieToken(const testhttp::Response& r) {
    const std::string prefix = "session=";
    for (const auto& cookie : r.header_values("Set-Cookie")) {
        if (cookie.rfind(prefix, 0) == 0) {
            // Without a ';' the count is npos less the prefix length, still far beyond the end, so
            // substr returns the whole rest.
            return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
        }
    }
    return "";
}

bool SignedWith(const std::string& token, std::string_view key) {
    const std::size_t dot = token.rfind('.');
    return dot != std::string::npos &&
           B64UrlDecode(token.substr(dot + 1)) == HmacSha256(key, token.substr(0, dot));
}

std::string ImfDate(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::size_t Log::Count() const {
    return testapp::LogLines(app_.process().Stderr()).size();
}

std::vector<std::string> Log::Since(std::size_t mark) const {
    auto lines = testapp::LogLines(app_.process().Stderr());
    // A mark beyond the last line is cut down to the line count and gives an empty list instead of
    // an iterator past the end.
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
}

std::string Log::Raw() const {
    return app_.process().Stderr();
}

testhttp::HeaderList SessionCookie(const std::string& value) {
    return {{"Cookie", "session=" + value}};
}

void Log::ExpectSince(std::size_t mark, const std::string& expected) const {
    const auto lines = Since(mark);
    if (expected.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{});
    } else if (expected.ends_with(": ")) {
        // Must be fatal, because lines[0] is read next. It leaves only this helper; the calling
        // test goes on.
        ASSERT_EQ(lines.size(), 1u) << Raw();
        EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
        EXPECT_GT(lines[0].size(), expected.size()) << "the error text is missing";
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{expected});
    }
}

}  // namespace accounts
