#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz.h"
#include "testhttp/client.h"
#include "web/cookie.h"
#include "web/server.h"

namespace {

// A handler that reads everything a request carries: body, forms, files and cookies.
void read_everything(web::ResponseWriter& w, web::Request& r) {
    std::string answer = r.method + " " + r.path + " " + r.host;
    (void)r.parse_multipart_form(1024);
    answer += " " + r.form_value("a") + " " + r.post_form_value("b");
    for (const auto& c : web::read_cookies(r.headers, "session")) {
        answer += " " + c.value;
    }
    if (auto body = r.read_body()) {
        answer += " " + std::to_string(body->size());
    }
    w.write(answer);
}

// One server for the whole run: each input is sent on a fresh connection as it is, and the answer read
// until the server closes.
std::uint16_t server_port() {
    static std::unique_ptr<web::Server> server = [] {
        auto s = std::make_unique<web::Server>(read_everything);
        if (!s->listen("127.0.0.1:0")) {
            std::abort();
        }
        s->start(2);
        return s;
    }();
    return server->port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testhttp::RawOptions options;
    options.timeout = std::chrono::milliseconds(2000);
    (void)testhttp::raw_exchange(server_port(), std::string(fuzz_text(data, size)), options);
    return 0;
}
