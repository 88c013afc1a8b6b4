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

}  // namespace web
