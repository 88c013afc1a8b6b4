#pragma once

// Handlers and the router without a socket. The answer is what the handler left in its ResponseWriter: what
// the server adds on the wire (Date, Content-Length, a sniffed Content-Type, no body for HEAD) is not there,
// so tests of those stay with the real server.

#include <string>
#include <string_view>

#include "testhttp/client.h"
#include "web/request.h"
#include "web/response.h"

namespace testweb {

// A request as the server builds it from the wire: the target split into path and query, Host taken from
// the headers, the body in memory.
web::Request MakeRequest(const std::string& method, const std::string& target,
                         const testhttp::HeaderList& headers = {}, const std::string& body = {});

// Runs the handler (a ServeMux, a guarded route, a single handler) on the request. The answer reads like
// one from the wire: status 200 when the handler wrote a body without a status.
testhttp::Response Serve(const web::Handler& handler, web::Request& r);
testhttp::Response Serve(const web::Handler& handler, const std::string& method, const std::string& target,
                         const testhttp::HeaderList& headers = {}, const std::string& body = {});

}  // namespace testweb
