#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "testhttp/client.h"
#include "web/mux.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether 127.0.0.1:port refuses a new connection within the time.
bool RefusedWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool refused =
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        if (refused) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A handler on a worker that holds its request until the test lets it go.
struct Held {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    web::ServeMux mux;

    Held() {
        mux.handle("/wait", web::OnWorkers([this](web::ResponseWriter& w, web::Request&) {
                       ++entered;
                       released.wait();
                       w.write("waited");
                   }));
    }

    bool EnteredWithin(std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (entered == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return entered > 0;
    }
};

// Shutdown refuses new connections at once and returns once the request in flight has its answer.
TEST(ServerShutdown, AnswersTheRequestInFlightThenReturns) {
    Held held;
    web::Server server(held.mux);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start(2);
    testhttp::Response answer;
    std::thread client([&] { answer = testhttp::request(server.port(), "GET", "/wait"); });
    ASSERT_TRUE(held.EnteredWithin(10s));

    auto drained = std::async(std::launch::async, [&] { return server.shutdown(Clock::now() + 60s); });
    EXPECT_TRUE(RefusedWithin(server.port(), 10s));
    EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout) << "returned before the request ended";
    held.release.set_value();
    client.join();
    EXPECT_EQ(answer.body, "waited") << answer.error;
    ASSERT_EQ(drained.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(drained.get());
}

// A handler still running past the deadline is left running: shutdown says so, and the server's destructor
// waits for it.
TEST(ServerShutdown, TheDeadlineLeavesAStuckHandler) {
    Held held;
    auto server = std::make_unique<web::Server>(held.mux);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start(2);
    std::thread client([&] { testhttp::request(server->port(), "GET", "/wait"); });
    ASSERT_TRUE(held.EnteredWithin(10s));
    EXPECT_FALSE(server->shutdown(Clock::now() + 100ms));
    held.release.set_value();
    server.reset();
    client.join();
}

// A stop signal can come between listening and serving (a server stopped as it starts): the serve that
// begins afterwards returns at once instead of serving for ever.
TEST(ServerShutdown, AStopBeforeServingEndsTheServe) {
    Held held;
    web::Server server(held.mux);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    EXPECT_TRUE(server.shutdown(Clock::now() + 10s));
    auto served = std::async(std::launch::async, [&] { return server.serve(2); });
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(served.get(), "");
}

}  // namespace
