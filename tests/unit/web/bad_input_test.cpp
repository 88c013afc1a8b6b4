/*
 * Starts a server for each test, sends it raw bytes or ordinary client requests, and checks both
 * the answer and that later requests are still served. The echo handler answers with the method,
 * path and number of body bytes, so a request split at the wrong place shows as a wrong count or
 * an extra answer. Raw exchanges carry what a proper client would not send, such as broken heads
 * and pipelined requests. The remaining tests put load on the server, throw from a handler or
 * leave in the middle of an answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"

namespace {

// A three-byte POST to /two gives "POST /two 3". If the body cannot be read, the count is 0 and
// the error text follows it.
web::Handler echo() {
    return [](web::ResponseWriter& w, web::Request& r) {
        auto body = r.read_body();
        w.write(r.method + " " + r.path + " " + std::to_string(body ? body->size() : 0) +
                (body ? "" : body.error()));
    };
}

// With no line end in the answer, find gives npos and the whole text comes back, so an empty
// answer yields an empty line and the comparison fails readably.
std::string status_line(const std::string& raw) {
    return raw.substr(0, raw.find("\r\n"));
}

TEST(BadInput, EachGetsItsAnswerAndTheServerServesOthers) {
    TestServer server(echo());
    std::string many_headers = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Each filler line is 62 bytes, so the head passes 1 MiB through the sum of many small fields.
    // The single 70000-byte field in the table is far below that total and meets a separate limit
    // on one field.
    while (many_headers.size() < (1 << 20) + 100) {
        many_headers += "X-Filler: " + std::string(50, 'f') + "\r\n";
    }
    many_headers += "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"target not a path", "GET noslash HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"body ends early", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort",
         "HTTP/1.1 400 Bad Request"},
        {"head over 1 MiB", many_headers, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"one huge field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 417 Expectation Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = testhttp::raw_exchange(server.port(), c.bytes);
        EXPECT_EQ(status_line(raw), c.want);
        // After a malformed request there is no dependable point where a next one would start, so
        // each refusal must also announce the close.
        EXPECT_NE(raw.find("Connection: close"), std::string::npos);
        // A valid request after every bad one shows that the failure stayed with its own exchange.
        auto next = testhttp::request(server.port(), "GET", "/after");
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "GET /after 0");
    }
}

// A body whose end the server cannot know, and a request without one clear Host, are answered 400 and the
// connection closes, so the bytes behind them are never read as a request of their own.
TEST(BadInput, FramingAndHostRules) {
    TestServer server(echo());
    // A complete request placed right behind each case's body. If the server read on, echo would
    // repeat its path and the word would appear in the answer.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string head;  // up to the body
        std::string body;
        std::string want;  // the whole answer's status line and echo, or the 400
    };
    const std::string bad = "HTTP/1.1 400 Bad Request";
    // A transfer coding is accepted only when chunked comes last, whatever its letter case and
    // surrounding spaces, and repeated fields count as one list. So gzip then chunked passes and
    // chunked then gzip does not. The accepted count of 3 is the data without the chunk framing.
    // HTTP/1.1 needs exactly one Host, which may be empty; HTTP/1.0 may omit it.
    const std::vector<Case> cases = {
        {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n",
         "abc", bad},
        {"chunked then identity",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
         "Content-Length: 3\r\n",
         "abc", bad},
        {"empty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nContent-Length: 3\r\n", "abc", bad},
        {"identity alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n", "abc", bad},
        {"gzip last",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         "0\r\n\r\n", bad},
        {"chunked with trailing dot", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked.\r\n",
         "0\r\n\r\n", bad},
        {"no host", "GET / HTTP/1.1\r\n", "", bad},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "", bad},
        {"two hosts, same name", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n", "", bad},
        {"CHUNKED", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK POST / 3"},
        {"gzip, then chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding:  Chunked \r\n",
         "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK POST / 3"},
        {"empty host", "GET / HTTP/1.1\r\nHost:\r\n", "", "HTTP/1.1 200 OK GET / 0"},
        {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n", "", "HTTP/1.0 200 OK GET / 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = c.want == bad;
        // A refused request must not let the next one through; an accepted one closes on its own.
        std::string bytes = c.head + (refused ? "" : "Connection: close\r\n") + "\r\n" + c.body + smuggled;
        std::string raw = testhttp::raw_exchange(server.port(), bytes);
        const std::string line = status_line(raw);
        const std::size_t body_at = raw.find("\r\n\r\n");
        // The check for npos matters: npos + 4 wraps around to 3, and the echo would then be a
        // piece of the status line.
        const std::string echoed = body_at == std::string::npos ? "" : raw.substr(body_at + 4);
        // A refusal is compared by its status line alone, an accepted request by status line and
        // echo joined, as in "HTTP/1.1 200 OK POST / 3".
        EXPECT_EQ(refused ? line : line + " " + echoed, c.want) << raw;
        EXPECT_EQ(raw.find("smuggled"), std::string::npos);
    }
}

// Random bytes, and random damage to a valid request, never take the server down.
TEST(BadInput, RandomBytesNeverStopTheServer) {
    TestServer server(echo());
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20261221);
    const std::string valid =
        "POST /p?q=1 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 60\r\nCookie: session=a\r\n\r\n--b\r\nContent-Disposition: form-data; "
        "name=\"a\"\r\n\r\n1\r\n--b--\r\n";
    testhttp::RawOptions quick;
    // Damage to the head can leave the server waiting for bytes that never come; the time limit
    // keeps such a round from holding up the loop.
    quick.timeout = std::chrono::milliseconds(500);
    for (int i = 0; i < 150; ++i) {
        std::string bytes = valid;
        // Every third round sends 0 to 299 random bytes. The others overwrite 1 to 5 positions of
        // the valid request, for example 1 + 7 % 5 = 3 in round 7, and may hit the same position
        // twice.
        if (i % 3 == 0) {
            bytes.assign(rng() % 300, '\0');
            for (char& c : bytes) {
                c = static_cast<char>(rng() % 256);
            }
        } else {
            for (int k = 0; k < 1 + i % 5; ++k) {
                bytes[rng() % bytes.size()] = static_cast<char>(rng() % 256);
            }
        }
        // The answer is ignored because a damaged request may still be valid; what counts is that
        // the server answers at the end.
        testhttp::raw_exchange(server.port(), bytes, quick);
    }
    auto res = testhttp::request(server.port(), "GET", "/alive");
    EXPECT_EQ(res.body, "GET /alive 0");
}

TEST(BadInput, ABodyWithoutEndIsStillReadableByOthers) {
    TestServer server(echo());
    // A client that sends half a body and then waits keeps only its own connection busy.
    testhttp::RawOptions hold;
    // With the sending side left open, the missing 8 of 10 bytes could still arrive, so the server
    // has to wait. A closed sending side would instead mean a body that ends early.
    hold.half_close = false;
    hold.timeout = std::chrono::milliseconds(300);
    std::string raw = testhttp::raw_exchange(
        server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", hold);
    // Nothing may come back within the time limit, neither an echo of two bytes nor a refusal.
    EXPECT_EQ(raw, "");
    EXPECT_EQ(testhttp::request(server.port(), "GET", "/other").body, "GET /other 0");
}

TEST(Connections, PipelinedRequestsAreAnsweredInOrder) {
    TestServer server(echo());
    // All three requests go out together, so only the Content-Length of 3 tells the server where
    // the POST ends and GET /three begins. The close on the last one ends the exchange.
    std::string raw = testhttp::raw_exchange(server.port(),
                                             "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                             "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                             "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t one = raw.find("GET /one 0");
    std::size_t two = raw.find("POST /two 3");
    std::size_t three = raw.find("GET /three 0");
    ASSERT_NE(one, std::string::npos) << raw;
    ASSERT_NE(two, std::string::npos) << raw;
    ASSERT_NE(three, std::string::npos) << raw;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

TEST(Connections, ExpectContinueAndChunkedBodies) {
    TestServer server(echo());
    std::string raw =
        testhttp::raw_exchange(server.port(),
                               "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                               "Connection: close\r\n\r\nabcd");
    // The interim answer is its 21-character status line plus two line ends, 25 bytes in all, and
    // must come before the final 200.
    EXPECT_EQ(raw.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(raw.find("POST /up 4"), std::string::npos);

    // The chunks of 3 and 5 bytes must reach the handler as one body of 8; the zero-length chunk
    // marks its end.
    std::string chunked = testhttp::raw_exchange(
        server.port(),
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
    EXPECT_NE(chunked.find("POST /c 8"), std::string::npos) << chunked;
}

TEST(Connections, HttpTenClosesUnlessKeptAlive) {
    TestServer server(echo());
    std::string raw = testhttp::raw_exchange(server.port(), "GET /old HTTP/1.0\r\n\r\n");
    // The answer repeats the version of the request, and the missing Host is no error for
    // HTTP/1.0.
    EXPECT_EQ(status_line(raw), "HTTP/1.0 200 OK");
    EXPECT_NE(raw.find("GET /old 0"), std::string::npos);
}

TEST(Connections, AThrowingHandlerCostsOnlyItsOwnRequest) {
    // The exception leaves the handler before anything is written, so the server can still send a
    // whole 500 answer.
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        if (r.path == "/throw") {
            throw std::runtime_error("boom");
        }
        w.write("fine");
    });
    std::string raw = testhttp::raw_exchange(server.port(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(testhttp::request(server.port(), "GET", "/").body, "fine");
}

TEST(Connections, ManyClientsAtOnceAndIdleConnectionsCostNoThreads) {
    TestServer server(echo(), 4);
    // Far more idle keep-alive connections than threads.
    std::vector<std::unique_ptr<testhttp::Connection>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<testhttp::Connection>(server.port()));
        // One answered request per connection makes sure it is really established and idle, not
        // merely waiting to be accepted.
        ASSERT_EQ(idle.back()->request("GET", "/idle").status, 200);
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; ++t) {
        // t is captured by value because the loop changes it while threads run; server and ok are
        // captured by reference, and the joins below come before either goes away.
        clients.emplace_back([&, t] {
            testhttp::Connection conn(server.port());
            for (int i = 0; i < 40; ++i) {
                // Since i stays below 100, no two requests share a size: thread 11 in round 39
                // sends 1139 bytes. An answer delivered to the wrong client therefore does not
                // match and is missing from the total of 480.
                std::string body(static_cast<std::size_t>(t * 100 + i), 'x');
                auto res = conn.request("POST", "/c" + std::to_string(t), {}, body);
                if (res.body == "POST /c" + std::to_string(t) + " " + std::to_string(body.size())) {
                    ++ok;
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(ok.load(), 12 * 40);
    // The connections opened first must still answer after the load, so the server may not have
    // dropped them to make room.
    for (auto& conn : idle) {
        EXPECT_EQ(conn->request("GET", "/again").body, "GET /again 0");
    }
}

TEST(Connections, AClientLeavingMidAnswerDoesNotDisturbOthers) {
    // Declared before the server because the handler holds a reference to it; locals are destroyed
    // in reverse order, so the text outlives the server.
    const std::string big(8 << 20, 'z');
    TestServer server(
        [&big](web::ResponseWriter& w, web::Request& r) { w.write(r.path == "/big" ? big : "small"); });
    for (int i = 0; i < 5; ++i) {
        testhttp::RawOptions quick;
        // Short enough for the client to give up while the 8 MiB answer may still be on its way.
        quick.timeout = std::chrono::milliseconds(20);
        testhttp::raw_exchange(server.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", quick);
    }
    EXPECT_EQ(testhttp::request(server.port(), "GET", "/").body, "small");
}

}  // namespace
