#include <gtest/gtest.h>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/replies.h"

namespace {

TEST(Server, AnswersWithBufferedBodyAndComputedHeaders) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        w.header().set("X-Method", r.method);
        w.write("hello ");
        w.write(r.path);
    });
    auto res = testhttp::request(server.port(), "GET", "/a%20b?x=1");
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hello /a b");
    EXPECT_EQ(res.header("Content-Length"), "10");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res.header("Date").empty());
}

}  // namespace
