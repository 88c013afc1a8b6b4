#pragma once

#include <boost/beast/http/fields.hpp>

namespace web {

// The framing and Host rules that the HTTP parser leaves to us (RFC 9112): a Transfer-Encoding whose last
// coding is not exactly "chunked" (so the body's end is unknown, and the bytes after a Content-Length could
// be read as a second request), and an HTTP/1.1 request without Host or with several, are refused. False
// means: answer 400 and close the connection.
bool head_acceptable(unsigned version, const boost::beast::http::fields& fields);

}  // namespace web
