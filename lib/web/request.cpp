/*
 * Implements the request's lazily read body, its context values and its form parsing, and splits a
 * request target into path and query. Copies of a request share one Body, and load_body runs its
 * source at most once and remembers the outcome. Form parsing builds on that: parse_form collects
 * url-encoded and query values, and parse_multipart_form calls it first and then adds the
 * multipart values and files. The lookup methods start the parsing themselves when it hasn't
 * happened yet.
 */
#include "web/request.h"

#include <map>

namespace web {

namespace {

const Spool& empty_spool() {
    // Static, so that the reference body() returns for a request without a body stays valid.
    static const Spool empty;
    return empty;
}

bool form_method(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Body values of an url-encoded form; other content types carry none here.
Result<void> parse_post_form(const Request& r, Values& out) {
    std::string_view content_type = r.headers.get("Content-Type");
    if (content_type.empty()) {
        content_type = "application/octet-stream";
    }
    auto media = parse_media_type(content_type);
    if (!media) {
        return base::Fail(std::move(media.error()));
    }
    // Decided before load_body, so a body of another type is left unread on the connection.
    if (media->type != "application/x-www-form-urlencoded") {
        return {};
    }
    if (auto loaded = r.load_body(); !loaded) {
        return loaded;
    }
    if (r.body().size() > kMaxFormBody) {
        return base::Fail(std::string("http: POST too large"));
    }
    return parse_query(r.body(), out);
}

}  // namespace

Request::Request() = default;

const Spool& Request::body() const {
    if (!body_) {
        return empty_spool();
    }
    // A failed read keeps what arrived; load_body answers its error.
    (void)load_body();
    return body_->spool;
}

Result<void> Request::load_body() const {
    if (!body_) {
        return {};
    }
    if (body_->source) {
        BodySource source = std::move(body_->source);
        // Cleared before the call, so the source can't run twice, even if it asks for the body
        // itself. The explicit nullptr is needed because a moved-from std::function has an
        // unspecified state, and body_unread tests it.
        body_->source = nullptr;
        body_->error = source(body_->spool);
    }
    return body_->error;
}

bool Request::body_unread() const {
    return body_ && body_->source;
}

// Stricter than body(): a failed read gives the error here, not the bytes that arrived.
Result<std::string> Request::read_body() const {
    if (auto loaded = load_body(); !loaded) {
        return base::Fail(std::move(loaded.error()));
    }
    return body().read_all();
}

void Request::set_body(Spool body) {
    // A new Body instead of a change to the old one, so copies made earlier keep theirs.
    body_ = std::make_shared<Body>();
    body_->spool = std::move(body);
}

void Request::set_body_source(BodySource source) {
    body_ = std::make_shared<Body>();
    body_->source = std::move(source);
}

bool Request::defer(const Handler& handler) {
    if (defer_slot_.slot == nullptr) {
        return false;
    }
    *defer_slot_.slot = handler;
    // A slot takes one handler; a second defer answers false.
    defer_slot_.slot = nullptr;
    return true;
}

void Request::set_context(std::string_view key, ContextValue value) {
    // Keeps one entry per key, replacing the old value even when its type differs. The getters
    // rely on this and stop at the first match.
    for (auto& [k, v] : context_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    context_.emplace_back(std::string(key), std::move(value));
}

void Request::set_value(std::string_view key, std::int64_t value) {
    set_context(key, value);
}

void Request::set_value(std::string_view key, std::string value) {
    set_context(key, std::move(value));
}

std::optional<std::int64_t> Request::int_value(std::string_view key) const {
    for (const auto& [k, v] : context_) {
        if (k == key) {
            if (const auto* i = std::get_if<std::int64_t>(&v)) {
                return *i;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Request::string_value(std::string_view key) const {
    for (const auto& [k, v] : context_) {
        if (k == key) {
            if (const auto* s = std::get_if<std::string>(&v)) {
                return *s;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    if (name.empty()) {
        return std::nullopt;
    }
    auto found = read_cookies(headers, name);
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.front().value);
}

// Parses raw_query anew on each call and leaves the form state alone.
Values Request::query() const {
    Values out;
    (void)parse_query(raw_query, out);
    return out;
}

Result<void> Request::parse_form() {
    if (form_parsed_) {
        return {};
    }
    // Set before the work starts, so a failed parse isn't repeated and values aren't collected
    // twice.
    form_parsed_ = true;
    Result<void> parsed;
    if (form_method(method)) {
        parsed = parse_post_form(*this, post_form_);
    }
    // The query is parsed even when the body failed, but the body's error takes precedence.
    auto query_parsed = parse_query(raw_query, query_values_);
    if (parsed) {
        parsed = std::move(query_parsed);
    }
    form_ = post_form_;
    form_.append(query_values_);
    return parsed;
}

Result<void> Request::parse_multipart_form(std::int64_t max_memory) {
    // Kept until the end: a malformed query doesn't stop the multipart parse, yet its error is
    // still returned.
    Result<void> form_parsed = parse_form();
    // A second call changes nothing, even with another max_memory.
    if (multipart_) {
        return {};
    }
    std::string_view content_type = headers.get("Content-Type");
    if (content_type.empty()) {
        return base::Fail(std::string("request Content-Type isn't multipart/form-data"));
    }
    auto media = parse_media_type(content_type);
    if (!media || media->type != "multipart/form-data") {
        return base::Fail(std::string("request Content-Type isn't multipart/form-data"));
    }
    auto boundary = media->params.find("boundary");
    if (boundary == media->params.end()) {
        return base::Fail(std::string("no multipart boundary param in Content-Type"));
    }
    if (auto loaded = load_body(); !loaded) {
        return loaded;
    }
    auto form = parse_multipart(body(), boundary->second, max_memory);
    if (!form) {
        return base::Fail(std::move(form.error()));
    }
    auto parsed = std::make_shared<MultipartForm>(std::move(*form));
    // Reached only after a successful parse, so a failure adds no values.
    post_form_.append(parsed->values);
    // Body values come before the query's, whichever kind of body carried them.
    form_ = post_form_;
    form_.append(query_values_);
    // Still null after a failure, so a later call tries again from the spooled body.
    multipart_ = std::move(parsed);
    return form_parsed;
}

std::string Request::form_value(std::string_view name) {
    // parse_multipart_form runs parse_form first, so this one call covers url-encoded bodies and
    // the query too.
    if (!form_parsed_) {
        (void)parse_multipart_form(kDefaultMultipartMemory);
    }
    return std::string(form_.get(name));
}

std::string Request::post_form_value(std::string_view name) {
    if (!form_parsed_) {
        (void)parse_multipart_form(kDefaultMultipartMemory);
    }
    return std::string(post_form_.get(name));
}

Result<const FilePart*> Request::form_file(std::string_view name) {
    if (!multipart_) {
        if (auto parsed = parse_multipart_form(kDefaultMultipartMemory); !parsed) {
            return base::Fail(std::move(parsed.error()));
        }
    }
    // multipart_ is set here, since parse_multipart_form succeeds only with a form stored. The
    // pointer returned below points into it and must not outlive it.
    auto it = multipart_->files.find(name);
    if (it == multipart_->files.end() || it->second.empty()) {
        return base::Fail(std::string("http: no such file"));
    }
    return &it->second.front();
}

// Expects a fresh request: raw_query and raw_path are written only when the target calls for them
// and are not cleared otherwise.
bool set_target(Request& r) {
    std::string_view t = r.target;
    if (t == "*") {
        r.path = "*";
        return true;
    }
    if (t.empty()) {
        return false;
    }
    if (t.front() != '/') {
        std::size_t scheme = t.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            return false;
        }
        t.remove_prefix(scheme + 3);
        std::size_t start = t.find_first_of("/?");
        t = start == std::string_view::npos ? std::string_view{} : t.substr(start);
    }
    std::size_t q = t.find('?');
    std::string_view raw = t.substr(0, q);
    if (q != std::string_view::npos) {
        r.raw_query.assign(t.substr(q + 1));
    }
    auto path = path_unescape(raw);
    if (!path) {
        return false;
    }
    r.path = std::move(*path);
    // Keeps an escaping that decoding would lose: "/a%2Fb" decodes to "/a/b", which doesn't escape
    // back to the same text, so the raw form is stored.
    if (path_escape(r.path) != raw) {
        r.raw_path.assign(raw);
    }
    return true;
}

}  // namespace web
