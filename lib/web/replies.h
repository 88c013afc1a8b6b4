#pragma once

#include <string_view>

#include "web/request.h"
#include "web/response.h"

namespace web {

// The plain-text error answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message followed by a newline.
void Error(ResponseWriter& w, std::string_view message, int status);

// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects to url with the status. A relative url is taken relative to the request's path. GET and HEAD
// answers without a Content-Type of their own get a short HTML body linking the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Handlers that always answer the same.
Handler NotFoundHandler();
Handler RedirectHandler(std::string url, int status);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace web
