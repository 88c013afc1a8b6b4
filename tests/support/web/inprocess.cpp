/*
 * Builds a web::Request by hand and runs a handler on it in the calling thread, with no socket
 * between them. The string overload of Serve goes through MakeRequest and then the request
 * overload, so both share one way of copying a ResponseWriter into a testhttp::Response. A target
 * that does not parse, or a body that cannot be spooled, ends in an exception.
 */
#include "testweb/inprocess.h"

#include <stdexcept>

namespace testweb {

web::Request MakeRequest(const std::string& method, const std::string& target,
                         const testhttp::HeaderList& headers, const std::string& body) {
    web::Request r;
    r.method = method;
    r.target = target;
    r.remote_addr = "127.0.0.1:40000";
    if (!web::set_target(r)) {
        throw std::invalid_argument("not a request target: " + target);
    }
    for (const auto& [name, value] : headers) {
        r.headers.add(name, value);
    }
    // This has to come before r.host is read from the headers; a Host given by the caller is kept.
    if (!r.headers.has("Host")) {
        r.headers.set("Host", "127.0.0.1");
    }
    r.host = std::string(r.headers.get("Host"));
    if (!body.empty()) {
        web::Spool spool;
        if (auto spooled = spool.append(body); !spooled) {
            throw std::runtime_error("spooling the body: " + spooled.error());
        }
        r.set_body(std::move(spool));
    }
    return r;
}

testhttp::Response Serve(const web::Handler& handler, web::Request& r) {
    web::ResponseWriter w;
    handler(w, r);
    testhttp::Response answer;
    // A status of 0 means the handler set none; it becomes 200 even when no body was written
    // either.
    answer.status = w.status() == 0 ? 200 : w.status();
    w.sent_header().for_each([&](std::string_view name, std::string_view value) {
        answer.headers.emplace_back(std::string(name), std::string(value));
    });
    answer.body = w.body();
    return answer;
}

testhttp::Response Serve(const web::Handler& handler, const std::string& method, const std::string& target,
                         const testhttp::HeaderList& headers, const std::string& body) {
    web::Request r = MakeRequest(method, target, headers, body);
    return Serve(handler, r);
}

}  // namespace testweb
