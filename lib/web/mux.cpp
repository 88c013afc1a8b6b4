/*
 * Sends a request to the handler registered for its path, or answers with a redirect or an error.
 * handle puts each pattern into exact_ and those ending in a slash also into subtrees_, kept
 * longest first. A call turns away the target "*", works out the clean path, redirects if cleaning
 * or a closing slash changes it, and only then looks for a handler. Serving only reads the two
 * tables.
 */
#include "web/mux.h"

#include <algorithm>
#include <stdexcept>

#include "web/replies.h"
#include "web/url.h"

namespace web {

namespace {

// True when the router's cleaning would change the path.
bool needs_cleaning(std::string_view p) {
    if (p.empty() || p.front() != '/') {
        return true;
    }
    std::size_t i = 0;
    while (i < p.size()) {
        // p[i] == '/' here; look at the segment after it.
        std::size_t end = p.find('/', i + 1);
        std::string_view seg =
            p.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
        if (seg == "." || seg == "..") {
            return true;
        }
        // An empty segment before another slash is a doubled slash. An empty last one is just the
        // closing slash, so "/a/" is clean and "/a//" is not.
        if (seg.empty() && end != std::string_view::npos) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        i = end;
    }
    return false;
}

std::string with_query(std::string path, const std::string& raw_query) {
    // Only the path is escaped: it is in decoded form, while raw_query is still as the client sent
    // it.
    std::string url = path_escape(path);
    if (!raw_query.empty()) {
        url += '?';
        url += raw_query;
    }
    return url;
}

}  // namespace

void ServeMux::handle(std::string pattern, Handler handler) {
    if (pattern.empty()) {
        throw std::invalid_argument("http: invalid pattern");
    }
    if (!handler) {
        throw std::invalid_argument("http: nil handler for " + pattern);
    }
    if (!exact_.emplace(pattern, handler).second) {
        throw std::invalid_argument("http: multiple registrations for " + pattern);
    }
    if (pattern.back() == '/') {
        subtrees_.emplace_back(std::move(pattern), std::move(handler));
        std::stable_sort(subtrees_.begin(), subtrees_.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    }
}

const Handler* ServeMux::match(std::string_view path) const {
    if (auto it = exact_.find(path); it != exact_.end()) {
        return &it->second;
    }
    // "/a/b/" is tried before "/a/", so the first prefix that fits is also the longest.
    for (const auto& [pattern, handler] : subtrees_) {
        if (path.substr(0, pattern.size()) == pattern) {
            return &handler;
        }
    }
    return nullptr;
}

void ServeMux::operator()(ResponseWriter& w, Request& r) const {
    if (r.target == "*") {
        if (r.version >= 11) {
            w.header().set("Connection", "close");
        }
        w.write_header(400);
        return;
    }
    const bool dirty = needs_cleaning(r.path);
    std::string cleaned = dirty ? clean_request_path(r.path) : std::string();
    std::string_view path = dirty ? std::string_view(cleaned) : std::string_view(r.path);
    // "/static" goes to "/static/" when only the subtree pattern exists.
    if (path.back() != '/' && exact_.find(path) == exact_.end()) {
        std::string slashed = std::string(path) + "/";
        // The slash is added to the cleaned path, so "/x/../static" reaches "/static/" in one
        // redirect. exact_ holds the subtree patterns too, and a "/" pattern does not prevent this
        // redirect.
        if (exact_.find(slashed) != exact_.end()) {
            Redirect(w, r, with_query(std::move(slashed), r.raw_query), 301);
            return;
        }
    }
    if (dirty) {
        Redirect(w, r, with_query(std::move(cleaned), r.raw_query), 301);
        return;
    }
    if (const Handler* h = match(r.path)) {
        (*h)(w, r);
        return;
    }
    NotFound(w, r);
}

}  // namespace web
