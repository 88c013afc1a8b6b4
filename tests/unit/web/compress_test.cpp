/*
 * Checks which answers the server gzips, by asking one handler for pages of a chosen type and size
 * over a single kept-alive connection. The query string describes the page and the path picks the
 * thread it is made on. Each case is fetched plain, then with its Accept-Encoding, then by HEAD,
 * and the three answers are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "testhttp/gzip.h"
#include "web/compress.h"
#include "web/request.h"
#include "web/server.h"

namespace {

// A page of the given type and size, made by a handler on a worker (/worker), or on the I/O thread (/io),
// where the static files are answered and nothing is compressed.
web::Handler Pages() {
    const web::Handler page = [](web::ResponseWriter& w, web::Request& r) {
        const std::string type(r.query().get("type"));
        // Every query must carry a size, since stoul throws on an empty string.
        const std::size_t size = std::stoul(std::string(r.query().get("size")));
        if (!type.empty()) {
            w.header().set("Content-Type", type);
        }
        if (r.query().has("encoded")) {
            w.header().set("Content-Encoding", "br");
        }
        std::string body;
        // Whole rows are added until the size is reached, then the excess is cut, so the body has
        // exactly the requested length. The repeated row compresses well, which the size check
        // below relies on.
        while (body.size() < size) {
            body += "<li>12 Oak St NE, Pia</li>\n";
        }
        body.resize(size);
        w.write(body);
    };
    const web::Handler onWorker = web::OnWorkers(page);
    // Both handlers are captured by value because the returned one outlives this function.
    return [page, onWorker](web::ResponseWriter& w, web::Request& r) {
        (r.path == "/worker" ? onWorker : page)(w, r);
    };
}

TEST(Compress, TextAnswersAreGzippedForClientsThatTakeIt) {
    TestServer server(Pages());
    struct Case {
        std::string name, query, accept;
        std::string encoding, vary;
    };
    // Decodes to text/html; charset=utf-8, so a type with a parameter must be recognised too.
    const std::string html = "type=text/html%3B+charset%3Dutf-8";
    // Vary is expected wherever the answer depends on Accept-Encoding, even when this client gets
    // it plain. Answers that would not be compressed for anyone, being small, an image, untyped or
    // already encoded, carry none.
    const std::vector<Case> cases = {
        {"a page", html + "&size=60000", "gzip, deflate, br", "gzip", "Accept-Encoding"},
        {"JSON", "type=application/json&size=5000", "gzip", "gzip", "Accept-Encoding"},
        {"an export", "type=text/csv&size=5000", "*", "gzip", "Accept-Encoding"},
        {"a client that takes no gzip", html + "&size=60000", "", "", "Accept-Encoding"},
        {"gzip refused by q=0", html + "&size=60000", "gzip;q=0, br", "", "Accept-Encoding"},
        {"a small answer", html + "&size=1000", "gzip", "", ""},
        {"an image", "type=image/png&size=60000", "gzip", "", ""},
        {"no stated type", "size=60000", "gzip", "", ""},
        {"encoded by its handler", html + "&size=60000&encoded", "gzip", "br", ""},
    };
    testhttp::Connection conn(server.port());
    for (const std::string path : {"/io", "/worker"}) {
        // Copied because the /io pass changes its expectations: no gzip and no Vary there, while
        // the handler's own br stays.
        for (Case c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            if (path == "/io") {
                c.vary = "";
                c.encoding = c.encoding == "gzip" ? "" : c.encoding;
            }
            const std::string target = path + "?" + c.query;
            auto plain = conn.request("GET", target);
            testhttp::HeaderList headers;
            if (!c.accept.empty()) {
                headers.emplace_back("Accept-Encoding", c.accept);
            }
            auto got = conn.request("GET", target, headers);
            ASSERT_EQ(got.status, 200);
            EXPECT_EQ(got.header("Content-Encoding"), c.encoding);
            EXPECT_EQ(got.header("Vary"), c.vary);
            EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
            if (c.encoding == "gzip") {
                // For the 60000-byte page this asks for fewer than 15000 bytes.
                EXPECT_LT(got.body.size(), plain.body.size() / 4);
                EXPECT_TRUE(testhttp::Gunzip(got.body) == plain.body) << "the gzip stream is not the page";
            } else {
                EXPECT_TRUE(got.body == plain.body) << "the body was changed";
            }
            // HEAD states the length GET sends.
            auto head = conn.request("HEAD", target, headers);
            EXPECT_EQ(head.header("Content-Length"), got.header("Content-Length"));
        }
    }
}

}  // namespace
