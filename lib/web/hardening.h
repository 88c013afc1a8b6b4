#pragma once

#include <string>
#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace web {

// The Content-Security-Policy of the pages: everything from this origin only, no framing, no <base>, forms
// posted here only. A non-empty image_source (e.g. "https://tile.example.org") is also allowed for images.
std::string content_security_policy(std::string_view image_source);

// The CSP source for the host of a URL template such as "https://{s}.tile.example.org/{z}/{x}/{y}.png":
// "https://*.tile.example.org" (a leading placeholder label becomes "*"). "" unless it is an http or https
// URL with a plain host.
std::string template_source(std::string_view url_template);

// True for a state-changing request (any method but GET, HEAD, OPTIONS) that a browser sent from another
// site: "Sec-Fetch-Site: cross-site", or an Origin that is not the request's Host ("null", the opaque origin
// of sandboxed frames and local files, included). A request with neither header is not.
bool cross_origin_write(const Request& r);

// Sets X-Content-Type-Options, Referrer-Policy and the policy on every answer of next, and answers a
// cross-origin write 403 "Cross-origin request refused" without calling next.
Handler Harden(Handler next, std::string policy);

}  // namespace web
