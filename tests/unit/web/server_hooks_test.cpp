// The server's hooks for health checks and metrics: every answer reported once, from the I/O threads, while
// stats are read; the drain spares the poller's connection so its next request hears the drain.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testhttp/client.h"
#include "testhttp/raw_client.h"
#include "web/mux.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the condition before the clock, so it is tested at least once and again after the last
// sleep. The result is false just when a check failed and the bound had passed by then.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ServerHooks, EveryAnswerIsReportedOnce) {
    // The counters are atomic because the hook runs on several threads. They are declared before
    // the server, which holds the hook with references to them, and so outlive it.
    std::atomic<int> reported{0};
    std::atomic<int> onWorkers{0};
    web::ServeMux mux;
    mux.handle("/io", [](web::ResponseWriter& w, web::Request&) { w.write("io"); });
    mux.handle("/worker", web::OnWorkers([](web::ResponseWriter& w, web::Request&) {
                   w.write_header(201);
                   w.write("worker");
               }));
    web::ServerOptions options;
    // The hook sees the finished answer: w.status() gives the 201 set on the worker. Expectations
    // can fail here without ending the request.
    options.on_answer = [&](const web::Request& r, const web::ResponseWriter& w, Clock::duration took) {
        EXPECT_GE(took.count(), 0);
        if (r.path == "/worker") {
            EXPECT_EQ(w.status(), 201);
            ++onWorkers;
        }
        ++reported;
    };
    web::Server server(mux, options);
    // Port 0 lets the system pick a free port, which server.port() tells the clients afterwards.
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start(4);

    constexpr int kClients = 4;
    constexpr int kEach = 50;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            const web::ServerStats stats = server.stats();
            // Queued requests are part of those in flight, and the watcher checks that one
            // snapshot does not contradict itself while both numbers change.
            EXPECT_LE(stats.queued, stats.in_flight);
            EXPECT_FALSE(stats.draining);
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            testhttp::Connection conn(server.port());
            // Each client sends 25 requests to either path over one connection. Four clients make
            // 200 answers, 100 of them from workers.
            for (int i = 0; i < kEach; ++i) {
                EXPECT_NE(conn.request("GET", i % 2 == 0 ? "/io" : "/worker").status, 0);
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // A client may have its answer before the hook has counted it, so joining the clients is not
    // enough and the count is waited for. An answer reported twice fails this equality or shows in
    // onWorkers.
    EXPECT_TRUE(Eventually([&] { return reported == kClients * kEach; }, 10s)) << reported;
    done = true;
    watcher.join();
    EXPECT_EQ(onWorkers, kClients * kEach / 2);
    EXPECT_EQ(server.stats().capacity, 512u + 1024u);
    server.stop();
}

TEST(ServerHooks, TheDrainSparesThePollersConnection) {
    // The handler needs the server, but the server is built from the mux that holds the handler.
    // The pointer breaks the circle, and is set before listen(), so no request can find it null.
    std::atomic<web::Server*> self{nullptr};
    web::ServeMux mux;
    mux.handle("/poll", [&](web::ResponseWriter& w, web::Request&) {
        if (self.load()->stats().draining) {
            // The header has to be set before write_header, which fixes the headers. Closing after
            // the 503 is what lets the drain finish.
            w.header().set("Connection", "close");
            w.write_header(503);
        }
        w.write("poll");
    });
    mux.handle("/page", [](web::ResponseWriter& w, web::Request&) { w.write("page"); });
    web::ServerOptions options;
    options.keep_through_drain = [](const web::Request& r) { return r.path == "/poll"; };
    web::Server server(mux, options);
    self = &server;
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start(2);

    testhttp::Connection poller(server.port());
    // A keep-alive client that reads its whole answer, then tells when the server closes the connection.
    testhttp::RawClient browser(server.port());
    ASSERT_TRUE(browser.connected());
    ASSERT_EQ(poller.request("GET", "/poll").status, 200);
    ASSERT_TRUE(browser.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The answer is read to its end before the shutdown starts, so this connection is idle by then
    // and not in the middle of an answer.
    ASSERT_TRUE(browser.ReadUntil("\r\n\r\npage", 10s)) << browser.received();
    ASSERT_EQ(browser.received().rfind("HTTP/1.1 200", 0), 0U) << browser.received();

    // shutdown blocks until the drain is over, so it runs on its own thread. Its deadline of 60 s
    // is far beyond the 10 s waited below: a drain that ends in time ended because the connections
    // were gone.
    auto drained = std::async(std::launch::async, [&] { return server.shutdown(Clock::now() + 60s); });
    // Any other idle connection is closed at once, as before.
    EXPECT_TRUE(browser.ClosedWithin(10s));
    // Sent on the connection opened before the drain. Its last request was /poll, for which
    // keep_through_drain says yes, so it is still open.
    const auto last = poller.request("GET", "/poll");
    EXPECT_EQ(last.status, 503);
    EXPECT_EQ(last.header("Connection"), "close");
    // With the poller's connection closed, nothing holds the drain.
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(drained.get());
}

}  // namespace
