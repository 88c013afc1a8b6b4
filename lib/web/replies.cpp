/*
 * Writes small answers: a plain-text error, the 404 built on it, and a redirect. Headers are set
 * before write_header, since ResponseWriter hands out a scratch copy once the status is fixed.
 * Redirect turns a relative url into a clean path, then sends it in two forms, percent-escaped for
 * the Location header and HTML-escaped for the link.
 */
#include "web/replies.h"

#include <cctype>
#include <string>

#include "base/ascii.h"
#include "web/url.h"

namespace web {

namespace {

// A url with a scheme ("http:", "mailto:") or an authority ("//host") is left as it is.
bool is_absolute_url(std::string_view url) {
    if (url.substr(0, 2) == "//") {
        return true;
    }
    for (std::size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (std::isalpha(c)) {
            continue;
        }
        if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) {
            continue;
        }
        // The first character that cannot belong to a scheme decides: "mailto:x" stops at the
        // colon and is absolute, "a/b:c" stops at the slash and is not.
        return c == ':' && i > 0;
    }
    return false;
}

std::string hex_escape_non_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A UTF-8 character is escaped byte by byte: 0xC3 splits into 12 and 3, giving "%c3".
            // A "%" already present is left alone.
            out.push_back('%');
            out.push_back(base::kHexLower[c >> 4]);
            out.push_back(base::kHexLower[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
    Headers& h = w.header();
    // A length set for the answer first planned would not fit this message.
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    std::string body(message);
    body.push_back('\n');
    w.write(body);
}

void NotFound(ResponseWriter& w, Request&) {
    Error(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
    std::string target(url);
    if (!is_absolute_url(url)) {
        if (target.empty() || target.front() != '/') {
            std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
            // Keeps the request path up to its last slash: "/a/b" with the url "c" gives "/a/c".
            target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
        }
        // The query is set aside so that cleaning cannot touch dots or slashes in it.
        std::string query;
        if (std::size_t q = target.find('?'); q != std::string::npos) {
            query = target.substr(q);
            target.resize(q);
        }
        const bool trailing = !target.empty() && target.back() == '/';
        target = clean_path(target);
        // Puts back a closing slash that cleaning dropped, as ServeMux tells "/a" from "/a/".
        if (trailing && target.back() != '/') {
            target.push_back('/');
        }
        target += query;
    }
    Headers& h = w.header();
    // Noted before Content-Type is set below; read afterwards, it would be true for each GET and
    // the link would never be written.
    const bool had_type = h.has("Content-Type");
    h.set("Location", hex_escape_non_ascii(target));
    if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    w.write_header(status);
    if (!had_type && r.method == "GET") {
        w.write("<a href=\"" + html_escape(target) + "\">" + std::string(status_text(status)) + "</a>.\n\n");
    }
}

}  // namespace web
