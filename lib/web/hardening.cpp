/*
 * Builds the security response headers and refuses writes sent from other sites. Harden returns a
 * closure that sets the headers, asks cross_origin_write about the request, and then either
 * answers 403 or calls the wrapped handler. That check compares the authority in Origin with Host
 * after normalizing both. The policy is passed in as a finished string.
 */
#include "web/hardening.h"

#include <cctype>
#include <utility>

#include "web/replies.h"

namespace web {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
           c == ']';
}

// host[:port], lower-cased, without the scheme's default port.
std::string normal_authority(std::string_view authority, std::string_view scheme) {
    std::string out = lower(authority);
    const std::string_view default_port = scheme == "https" ? ":443" : ":80";
    // The strict size comparison keeps a bare ":443" from becoming empty. For https,
    // "Example.org:443" ends as "example.org", while "example.org:80" keeps its port.
    if (out.size() > default_port.size() && out.ends_with(default_port)) {
        out.resize(out.size() - default_port.size());
    }
    return out;
}

// An Origin of the request's own host passes; the scheme is not compared, since a proxy in front may end TLS.
bool same_host(std::string_view origin, std::string_view host) {
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos || host.empty()) {
        return false;
    }
    const std::string scheme = lower(origin.substr(0, sep));
    const std::string_view authority = origin.substr(sep + 3);
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) {
        return false;
    }
    return normal_authority(authority, scheme) == normal_authority(host, scheme);
}

}  // namespace

std::string content_security_policy(std::string_view image_source) {
    std::string policy = "default-src 'self'; ";
    if (!image_source.empty()) {
        // An img-src directive replaces default-src for images, so 'self' has to be repeated here.
        policy += "img-src 'self' " + std::string(image_source) + "; ";
    }
    // These three directives do not fall back to default-src, so each must be spelled out.
    policy += "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
    return policy;
}

std::string template_source(std::string_view url_template) {
    const std::size_t sep = url_template.find("://");
    if (sep == std::string_view::npos) {
        return {};
    }
    const std::string scheme = lower(url_template.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        return {};
    }
    std::string_view host = url_template.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    std::string out = scheme + "://";
    if (host.starts_with('{')) {
        const std::size_t close = host.find("}.");
        if (close == std::string_view::npos) {
            return {};
        }
        out += "*.";
        // For "{s}.tile.example.org" close is 2, so 4 characters go and "tile.example.org"
        // remains. A placeholder further on still holds a brace, which host_char rejects below.
        host.remove_prefix(close + 2);
    }
    if (host.empty() || host.front() == '.' || host.find('@') != std::string_view::npos) {
        return {};
    }
    for (char c : host) {
        if (!host_char(c)) {
            return {};
        }
    }
    return out + lower(host);
}

bool cross_origin_write(const Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") {
        return false;
    }
    if (lower(r.headers.get("Sec-Fetch-Site")) == "cross-site") {
        return true;
    }
    // get returns "" for an absent and for an empty field alike; has tells them apart, so an
    // Origin that is present but empty counts as cross-origin.
    if (!r.headers.has("Origin")) {
        return false;
    }
    return !same_host(r.headers.get("Origin"), r.host);
}

Handler Harden(Handler next, std::string policy) {
    return [next = std::move(next), policy = std::move(policy)](ResponseWriter& w, Request& r) {
        Headers& h = w.header();
        // Set before the check, so the headers are in place whichever branch writes the answer.
        h.set("X-Content-Type-Options", "nosniff");
        h.set("Referrer-Policy", "same-origin");
        h.set("Content-Security-Policy", policy);
        if (cross_origin_write(r)) {
            Error(w, "Cross-origin request refused", 403);
            return;
        }
        next(w, r);
    };
}

}  // namespace web
