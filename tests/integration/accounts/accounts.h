#pragma once

// Helpers shared by the accounts tests: a server whose templates print the page data, tokens encoded and
// signed with OpenSSL alone (not with the code under test), and the server's log as it grows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testapp/app_server.h"

namespace accounts {

// Templates whose layout prints the whole page data with "%+v" and whose page files are empty, so an answer
// body is exactly the map the handler built.
class ProbeTemplates {
  public:
    ProbeTemplates();
    const std::string& path() const { return dir_.path(); }

  private:
    testapp::TempDir dir_;
};

// A server on the probe templates; the templates outlive the server.
struct ProbeServer {
    explicit ProbeServer(testapp::AppOptions options = {});
    ProbeTemplates templates;
    std::unique_ptr<testapp::AppServer> app;
};

// Undoes the HTML text escaping of a printed value.
std::string Unescape(std::string_view html);

// The probe body with every timestamp printed inside it replaced by "T", since their values vary.
std::string WithoutTimes(std::string_view body);

std::string B64UrlEncode(std::string_view bytes);
// Empty optional for text outside the URL-safe alphabet or with padding.
std::optional<std::string> B64UrlDecode(std::string_view text);
std::string HmacSha256(std::string_view key, std::string_view data);

// "header.payload.signature" with an HS256 signature over the two JSON texts as given.
std::string SignedToken(std::string_view header_json, std::string_view payload_json, std::string_view key);

// The token in the answer's session cookie, "" when there is none.
std::string CookieToken(const testhttp::Response& r);
// Whether the token's last segment is the HMAC-SHA256 of the two before it under the key.
bool SignedWith(const std::string& token, std::string_view key);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string ImfDate(std::int64_t unix_seconds);

std::int64_t NowSeconds();

// The server's log lines (prefix removed) from the index on; Count() marks where a step begins.
class Log {
  public:
    explicit Log(testapp::AppServer& app) : app_(app) {}
    std::size_t Count() const;
    std::vector<std::string> Since(std::size_t mark) const;
    std::string Raw() const;

    // Checks the lines logged since mark: none when expected is empty; one line starting with it (and
    // carrying an error text after it) when it ends in ": "; otherwise exactly that one line.
    void ExpectSince(std::size_t mark, const std::string& expected) const;

  private:
    testapp::AppServer& app_;
};

// The Cookie header for a raw "session" value.
testhttp::HeaderList SessionCookie(const std::string& value);

}  // namespace accounts
