#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/cookie.h"
#include "web/error.h"
#include "web/headers.h"
#include "web/multipart.h"
#include "web/spool.h"
#include "web/url.h"

namespace web {

class ResponseWriter;

// The memory budget that form_value and form_file use for multipart bodies.
inline constexpr std::int64_t kDefaultMultipartMemory = 32 << 20;
// The most an url-encoded body may hold.
inline constexpr std::uint64_t kMaxFormBody = 10 << 20;

// One HTTP request. Copies share the body; everything else is copied.
class Request {
  public:
    using Handler = std::function<void(ResponseWriter&, Request&)>;
    // Reads a body still on the connection into the spool, which keeps what arrived even when the read fails.
    using BodySource = std::function<Result<void>(Spool&)>;

    Request();

    std::string method;       // the token exactly as sent: GET, POST, PUT, FOO, ...
    std::string target;       // the request target as sent
    std::string path;         // decoded path
    std::string raw_path;     // escaped path when it differs from the default escaping of path, else empty
    std::string raw_query;    // query without the "?"
    unsigned version = 11;    // 10 or 11
    std::string host;         // the Host header
    std::string remote_addr;  // "ip:port" of the peer
    Headers headers;

    // The body, read from the connection on first use (as far as it could be read).
    const Spool& body() const;
    void set_body(Spool body);
    // A body left on the connection: read by source when a handler first asks for it, never before.
    void set_body_source(BodySource source);
    // Reads the body if it is still on the connection; the read's error (again on later calls).
    Result<void> load_body() const;
    // Whether a body source was set and nothing asked for the body.
    bool body_unread() const;
    // The whole body as a string (for small bodies; the body may be larger than memory).
    Result<std::string> read_body() const;

    // Where the server runs a handler that waits (on the database, on bcrypt): given a slot, defer stores the
    // handler there and answers true, and the server runs it on its worker pool once the current call
    // returns; without one (in-process tests, or already on a worker) it answers false. Copies get no slot.
    bool defer(const Handler& handler);
    void set_defer_slot(Handler* slot) { defer_slot_.slot = slot; }

    // Typed context values. int_value is set only when the stored value is an integer.
    void set_value(std::string_view key, std::int64_t value);
    void set_value(std::string_view key, std::string value);
    void set_value(std::string_view key, const char* value) { set_value(key, std::string(value)); }
    std::optional<std::int64_t> int_value(std::string_view key) const;
    std::optional<std::string> string_value(std::string_view key) const;

    // The first cookie of that name across all Cookie headers.
    std::optional<std::string> cookie(std::string_view name) const;
    std::vector<Cookie> cookies() const { return read_cookies(headers); }

    // The query's values; malformed pairs skipped.
    Values query() const;

    // Parses the url-encoded body (POST, PUT, PATCH with Content-Type application/x-www-form-urlencoded, at
    // most 10 MiB) and the query. Values stay collected as far as parsing got; the first error is returned.
    // Later calls return no error.
    Result<void> parse_form();
    // Body values, then query values.
    const Values& form() const { return form_; }
    // Body values only.
    const Values& post_form() const { return post_form_; }

    // Parses a multipart/form-data body (after parse_form). File content beyond max_memory is spooled to
    // temporary files.
    Result<void> parse_multipart_form(std::int64_t max_memory);
    const MultipartForm* multipart_form() const { return multipart_.get(); }

    // The form lookup: body (multipart or url-encoded) first, then the query; errors ignored; "" if missing.
    std::string form_value(std::string_view name);
    // The body's value only.
    std::string post_form_value(std::string_view name);
    // The first file part of that name; "http: no such file" when there is none.
    Result<const FilePart*> form_file(std::string_view name);

  private:
    using ContextValue = std::variant<std::int64_t, std::string>;
    void set_context(std::string_view key, ContextValue value);

    struct Body {
        Spool spool;
        BodySource source;
        Result<void> error;
    };
    // A pointer that copies of the request do not share.
    struct DeferSlot {
        DeferSlot() = default;
        DeferSlot(const DeferSlot&) {}
        DeferSlot& operator=(const DeferSlot&) { return *this; }
        Handler* slot = nullptr;
    };

    std::shared_ptr<Body> body_;
    DeferSlot defer_slot_;
    std::vector<std::pair<std::string, ContextValue>> context_;
    bool form_parsed_ = false;
    Values form_;
    Values post_form_;
    Values query_values_;
    std::shared_ptr<MultipartForm> multipart_;
};

// Splits r.target into path, raw_path and raw_query; false for a target that is not a path.
bool set_target(Request& r);

}  // namespace web
