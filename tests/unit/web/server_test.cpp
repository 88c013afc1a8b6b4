/*
 * Runs real servers on the loopback address and checks the answers clients get: request fields,
 * bodies, headers, replies and listen errors. Inline handlers run on the I/O threads, while those
 * wrapped in web::OnWorkers go through a bounded queue to worker threads. The tests of the second
 * kind block, stall or flood on purpose and use counters, futures and deadlines to tell which
 * thread is held. Raw sockets are used where a client must stop halfway through a request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/mux.h"
#include "web/replies.h"

namespace {

// Both writes are gathered into one body before the headers go out, which is how its length is
// known. The path arrives decoded and without the query: "hello " and "/a b" make 10 bytes. The
// HTTP date has a fixed length of 29 characters.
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
    EXPECT_EQ(res.header("Date").size(), 29u);
}

// The expected strings show when raw_path is filled: "/a%2Fb" and "/a%41" keep their raw form,
// while "/caf%C3%A9" leaves it empty. A plus sign stays a plus in a path, and a broken escape in
// the query is passed on as it came, without failing the request.
TEST(Server, RequestFieldsFromTheTarget) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        w.write(r.path + "|" + r.raw_path + "|" + r.raw_query + "|" + r.host + "|" +
                r.remote_addr.substr(0, 10) + "|" + std::string(r.headers.get("x-multi")) + "|" +
                std::to_string(r.headers.values("X-Multi").size()));
    });
    testhttp::Connection conn(server.port());
    struct Case {
        std::string target;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"/plain?a=1&b", "/plain||a=1&b|"},
        {"/caf%C3%A9", "/caf\xC3\xA9|||"},
        {"/a%2Fb", "/a/b|/a%2Fb||"},
        {"/a%41", "/aA|/a%41||"},
        {"/a+b", "/a+b|||"},
        {"/q?x=%zz", "/q||x=%zz|"},
        {"http://example.org/abs?z=9", "/abs||z=9|"},
    };
    for (const auto& c : cases) {
        auto res = conn.request("GET", c.target, {{"X-Multi", "one"}, {"x-multi", "two"}});
        EXPECT_EQ(res.body, c.want + "127.0.0.1|127.0.0.1:|one|2") << c.target;
    }
}

TEST(Server, LargeBodiesAreSpooledToDisk) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        const web::Spool& body = r.body();
        web::SpoolReader reader(body);
        std::string chunk(1 << 16, '\0');
        std::uint64_t sum = 0;
        // The loop ends at the end of the body or on a read error. An error would leave the sum
        // too small, so it shows in the answer.
        for (auto got = reader.read(chunk.data(), chunk.size()); got && *got > 0;
             got = reader.read(chunk.data(), chunk.size())) {
            for (std::size_t i = 0; i < *got; ++i) {
                // Without the cast, bytes from 0x80 up would count as negative where char is
                // signed.
                sum += static_cast<unsigned char>(chunk[i]);
            }
        }
        w.write(std::to_string(body.size()) + (body.in_memory() ? " memory " : " disk ") +
                std::to_string(sum));
    });
    // All bytes are 1, so the sum equals the size. The 3 extra bytes make the last read a short
    // one.
    std::string big((12 << 20) + 3, '\x01');
    testhttp::Connection conn(server.port());
    EXPECT_EQ(conn.request("POST", "/", {}, big).body,
              std::to_string(big.size()) + " disk " + std::to_string(big.size()));
    // Without a length up front the body starts in memory and moves to disk as it grows.
    std::string encoded;
    for (int i = 0; i < 12; ++i) {
        // 100000 is hexadecimal for 1 MiB, so twelve chunks carry 12 MiB. The bytes are 2 and the
        // expected sum is twice the size; the line with 0 ends the body.
        encoded += "100000\r\n" + std::string(1 << 20, '\x02') + "\r\n";
    }
    encoded += "0\r\n\r\n";
    auto res = conn.request("PUT", "/", {{"Transfer-Encoding", "chunked"}}, encoded);
    EXPECT_EQ(res.body, std::to_string(12 << 20) + " disk " + std::to_string(2 * (12 << 20)));
    // The same connection still works after two spooled bodies, and a small one stays in memory:
    // 97 + 98 + 99 = 294.
    EXPECT_EQ(conn.request("POST", "/", {}, "abc").body, "3 memory 294");
}

// A write without a status fixes 200, so the 500 and the header set after it have no effect. In
// the same way the first write_header wins, and 201 is sent, not 404.
TEST(Server, StatusAndHeaderAreFixedByTheFirstWrite) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        if (r.path == "/late") {
            w.write("body first");
            w.write_header(500);
            w.header().set("X-Late", "ignored");
            return;
        }
        w.header().set("Content-Type", "application/json");
        w.write_header(201);
        w.write_header(404);
        w.write("{}");
    });
    testhttp::Connection conn(server.port());
    auto created = conn.request("GET", "/");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    auto late = conn.request("GET", "/late");
    EXPECT_EQ(late.status, 200);
    EXPECT_FALSE(late.has_header("X-Late"));
    EXPECT_EQ(late.body, "body first");
}

// A value can be read back just as the type it was stored with: the text "1" is not turned into a
// number. A wrong type and a missing name both give nullopt. A copied request has its own values,
// so changing the copy leaves the first one at 42.
TEST(Server, ContextValuesAreTyped) {
    web::Request r;
    r.set_value("user_id", std::int64_t{42});
    r.set_value("user_role", "1");
    EXPECT_EQ(r.int_value("user_id"), 42);
    EXPECT_EQ(r.int_value("user_role"), std::nullopt);
    EXPECT_EQ(r.string_value("user_role"), "1");
    EXPECT_EQ(r.int_value("missing"), std::nullopt);
    web::Request copy = r;
    copy.set_value("user_id", std::int64_t{7});
    EXPECT_EQ(copy.int_value("user_id"), 7);
    EXPECT_EQ(r.int_value("user_id"), 42);
}

// A handler wrapped for the workers waits without holding the one I/O thread: an inline handler answers
// meanwhile, and past the workers and the queue a request gets 503. Called directly, it runs at once.
TEST(Server, WaitingHandlersRunOnWorkers) {
    // The future is shared because more than one handler waits on it; a single set_value lets them
    // all go on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    web::ServeMux mux;
    mux.handle("/wait", web::OnWorkers([&](web::ResponseWriter& w, web::Request&) {
                   ++waiting;
                   released.wait();
                   w.write("waited");
               }));
    mux.handle("/now", [](web::ResponseWriter& w, web::Request&) { w.write("now"); });
    web::ServerOptions options;
    options.workers = 1;
    options.queue = 1;
    web::Server server(mux, options);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start(1);

    // Four requests for one worker and one place in the queue: two are refused at once, whatever the order.
    std::vector<testhttp::Response> answers(4);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    // The vector has its final size already, so the elements stay in place while the threads write
    // to them, each thread to its own.
    for (auto& answer : answers) {
        clients.emplace_back([&] {
            answer = testhttp::request(server.port(), "GET", "/wait");
            ++done;
        });
    }
    // Waits up to 10 s for a steady state: one handler blocked on the worker and two clients
    // already answered. Nothing can change after that until the release.
    for (int i = 0; i < 1000 && (waiting == 0 || done < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One request runs, one sits in the queue without having started, and two have been refused.
    // Releasing before these checks would let the queued one start as well.
    EXPECT_EQ(waiting.load(), 1);
    EXPECT_EQ(done.load(), 2);
    // Answered by the single I/O thread while the worker is still blocked.
    EXPECT_EQ(testhttp::request(server.port(), "GET", "/now").body, "now");
    release.set_value();
    // The answers are read after the join, since the client threads write them.
    for (auto& t : clients) {
        t.join();
    }
    int refused = 0;
    for (const auto& answer : answers) {
        if (answer.status == 503) {
            ++refused;
            EXPECT_EQ(answer.header("Retry-After"), "1");
        } else {
            EXPECT_EQ(answer.body, "waited");
        }
    }
    EXPECT_EQ(refused, 2);

    web::ResponseWriter w;
    web::Request r;
    // Without a server behind it there is no worker to hand over to, so the wrapped handler has
    // already run when the call returns.
    web::OnWorkers([](web::ResponseWriter& out, web::Request&) { out.write("inline"); })(w, r);
    EXPECT_EQ(w.body(), "inline");
}

// A worker sends its answer itself when nothing of the request is left to read, and the I/O thread sends
// what the socket did not take: the answer arrives whole, in order, and the connection keeps its rules.
TEST(Server, AnswersFromWorkersKeepTheConnectionRules) {
    // 8 MiB do not fit into a socket buffer at once, so sending takes several steps. The letters
    // repeat every 26 bytes, so a lost or swapped block whose size is a power of two changes the
    // text.
    std::string big(8 << 20, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    web::ServeMux mux;
    mux.handle("/big", web::OnWorkers([&](web::ResponseWriter& w, web::Request&) { w.write(big); }));
    mux.handle("/close", web::OnWorkers([](web::ResponseWriter& w, web::Request&) {
                   w.header().set("Connection", "close");
                   w.write("bye");
               }));
    mux.handle("/empty", web::OnWorkers([](web::ResponseWriter& w, web::Request&) { w.write_header(204); }));
    mux.handle("/form", web::OnWorkers([](web::ResponseWriter& w, web::Request& r) {
                   // A failed assertion leaves just this handler; the client then gets an empty
                   // body and the test fails there too.
                   ASSERT_TRUE(r.parse_form());
                   w.write(r.form().get("a"));
               }));
    mux.handle("/ignore", web::OnWorkers([](web::ResponseWriter& w, web::Request&) { w.write("ignored"); }));
    TestServer server(mux);

    testhttp::Connection conn(server.port());
    // These requests share one connection on purpose: bytes left over from one exchange would be
    // read as part of the next. That is why /big follows the 204 once more.
    EXPECT_EQ(conn.request("GET", "/big").body, big);
    auto head = conn.request("HEAD", "/big");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(head.body, "");
    const testhttp::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(conn.request("POST", "/form", form, "a=1").body, "1");
    // A small body nobody read is dropped by the I/O thread and the connection carries on.
    EXPECT_EQ(conn.request("POST", "/ignore", {}, std::string(1000, 'b')).body, "ignored");
    EXPECT_EQ(conn.request("GET", "/empty").status, 204);
    EXPECT_EQ(conn.request("GET", "/big").body, big);
    // The connection must be open up to here, so that its closing below can be put down to the
    // large body alone.
    ASSERT_TRUE(conn.is_open());
    // A large one is not read for nothing: the answer says the connection closes.
    EXPECT_EQ(conn.request("POST", "/ignore", {}, std::string(1 << 20, 'b')).body, "ignored");
    EXPECT_FALSE(conn.is_open());

    // Needs a new connection, because the one above is closed by now.
    testhttp::Connection closing(server.port());
    EXPECT_EQ(closing.request("GET", "/close").body, "bye");
    EXPECT_FALSE(closing.is_open());
}

// A connection to the loopback port that has sent the bytes; -1 on failure.
int Stall(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tests run from left to right, so connect and send are not reached with a bad descriptor.
    // A send that takes fewer bytes counts as a failure, and MSG_NOSIGNAL gives an error instead
    // of a signal when the peer has gone. On success the caller owns the descriptor and has to
    // close it.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// What the server sends until it closes the connection, or the bound passes.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds bound) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    // Each poll waits 50 ms at most, so the bound is looked at regularly even when nothing
    // arrives. The end of the stream and a receive error both stop the loop, and the text so far
    // is returned in either case.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A stalled request holds no worker: with one worker and one place in its queue, eight stalled bodies
// leave both free. Each stalled request is answered 408 and closed at its deadline, whether the head, the
// body before the worker, or the rest of a large body on the worker stopped arriving.
TEST(Server, StalledRequestsHoldNoWorkerAndAreCut) {
    std::atomic<int> started{0};
    web::ServeMux mux;
    mux.handle("/read", web::OnWorkers([&](web::ResponseWriter& w, web::Request& r) {
                   // Counted before the body is loaded, so the counter tells whether a request
                   // reached a worker at all, even if its body then fails.
                   ++started;
                   w.write(r.load_body() ? "read" : "failed");
               }));
    mux.handle("/now", web::OnWorkers([](web::ResponseWriter& w, web::Request&) { w.write("now"); }));
    web::ServerOptions options;
    options.workers = 1;
    options.queue = 1;
    options.head_timeout = std::chrono::seconds(1);
    options.body_timeout = std::chrono::seconds(1);
    web::Server server(mux, options);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start(2);
    // The sending side stays open, so the server sees a client that has gone silent and not the
    // end of its input. The client itself gives up after 10 s.
    const testhttp::RawOptions stay{.half_close = false, .timeout = std::chrono::milliseconds(10000)};
    // Has no blank line yet: the text added to it has to supply the remaining headers and end the
    // head.
    const std::string post = "POST /read HTTP/1.1\r\nHost: x\r\n";

    // The crowd's heads are sent before the next request; the server reads them in order of arrival.
    std::vector<int> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(Stall(server.port(), post + "Content-Length: 100\r\n\r\n"));
        ASSERT_GE(crowd.back(), 0);
    }
    // Goes through the same worker and queue. If the stalled requests took places, eight of them
    // would fill both and this one would be refused or kept waiting.
    EXPECT_EQ(testhttp::Connection(server.port()).request("GET", "/now").body, "now");
    for (int fd : crowd) {
        // The descriptors are read one after another, but the deadlines of all eight run at the
        // same time, so the later ones have their answer waiting.
        const std::string got = ReadUntilClosed(fd, std::chrono::seconds(10));
        EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 408 Request Timeout");
        ::close(fd);
    }
    EXPECT_EQ(started.load(), 0) << "a handler ran before its body arrived";

    struct Case {
        std::string name;
        std::string sent;
        std::string want;
        int handlers;
    };
    // A body announced with 12 MiB, of which the last case sends 11. That much is enough to start
    // the handler, so the stall happens on the worker; hence the 1 expected in that case.
    const std::string twelve_mib = "Content-Length: " + std::to_string(12 << 20) + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"half a head", "GET /now HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout\r\n", 0},
        {"part of a body", post + "Content-Length: 100\r\n\r\nabc", "HTTP/1.1 408 Request Timeout\r\n", 0},
        {"no body after 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 408 Request Timeout\r\n", 0},
        {"a large body stops on the worker", post + twelve_mib + std::string(11 << 20, 'x'),
         "HTTP/1.1 408 Request Timeout\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset so that a case counts its own handlers; the exchange before it is over by then.
        started = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string got = testhttp::raw_exchange(server.port(), c.sent, stay);
        const auto took = std::chrono::steady_clock::now() - start;
        // Compares the start of the answer alone. In the case with Expect, that start includes the
        // interim 100 answer in front of the 408.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        // The lower bound lies a little under the 1 s deadline to leave room for timing. The upper
        // bound lies under the client's own 10 s, so a server that does not close the connection
        // fails here.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(9)) << "the connection was not closed at the deadline";
        EXPECT_EQ(started.load(), c.handlers);
    }
}

TEST(Replies, ErrorAndRedirectAnswers) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        if (r.path == "/error") {
            web::Error(w, "Invalid form", 400);
        } else if (r.path == "/dir/relative") {
            // A relative target is resolved against the directory of the request path: "other?x=1"
            // from /dir/relative gives /dir/other?x=1, and "../top/" from /dir/up gives /top/ with
            // its last slash kept.
            web::Redirect(w, r, "other?x=1", 303);
        } else if (r.path == "/dir/up") {
            web::Redirect(w, r, "../top/", 302);
        } else if (r.path == "/typed") {
            // A Content-Type set before the redirect means that the handler takes care of the
            // body, so no HTML link is written.
            w.header().set("Content-Type", "text/plain");
            web::Redirect(w, r, "/t", 303);
        } else {
            web::Redirect(w, r, "/login?next=<a>", 303);
        }
    });
    testhttp::Connection conn(server.port());
    auto err = conn.request("POST", "/error");
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(err.body, "Invalid form\n");
    EXPECT_EQ(err.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(err.header("X-Content-Type-Options"), "nosniff");

    auto get = conn.request("GET", "/x");
    EXPECT_EQ(get.status, 303);
    // The target goes into the header as given, while the link in the body has its angle brackets
    // escaped for HTML.
    EXPECT_EQ(get.header("Location"), "/login?next=<a>");
    EXPECT_EQ(get.body, "<a href=\"/login?next=&lt;a&gt;\">See Other</a>.\n\n");

    EXPECT_EQ(conn.request("GET", "/dir/relative").header("Location"), "/dir/other?x=1");
    EXPECT_EQ(conn.request("GET", "/dir/up").header("Location"), "/top/");
    auto typed = conn.request("GET", "/typed");
    EXPECT_EQ(typed.header("Content-Type"), "text/plain");
    EXPECT_EQ(typed.body, "");
}

TEST(Server, ListenFailureReadsLikeTheListenError) {
    // Stays alive for the whole test and so holds the port that the later calls ask for.
    TestServer first([](web::ResponseWriter& w, web::Request&) { w.write("x"); });
    web::Server second([](web::ResponseWriter&, web::Request&) {});
    const std::string addr = "127.0.0.1:" + std::to_string(first.port());
    auto taken = second.listen(addr);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "listen tcp " + addr + ": bind: address already in use");
    // This call would serve and not return if the port were free; here the failed listen comes
    // back at once as its text.
    EXPECT_EQ(web::ListenAndServe(
                  addr, [](web::ResponseWriter&, web::Request&) {}, 1),
              "listen tcp " + addr + ": bind: address already in use");
    web::Server bad([](web::ResponseWriter&, web::Request&) {});
    // 99999 is above 65535, the highest port number, and the error names the port itself, not a
    // failed bind.
    auto invalid = bad.listen("127.0.0.1:99999");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "listen tcp 127.0.0.1:99999: address 99999: invalid port");
}

}  // namespace
