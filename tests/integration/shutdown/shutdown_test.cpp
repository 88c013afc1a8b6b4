// The server as an operator stops it: SIGTERM or SIGINT drains the requests in flight, a second signal or the
// drain deadline cuts the drain short, and the process exits on its own.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testhttp/raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "drain-pw-1";

// Whether a new connection is refused within the time: the listener has closed.
bool RefusesWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (testhttp::RawClient probe(port); !probe.connected() && probe.error() == ECONNREFUSED) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// What happens after the first signal, once the listener has closed.
enum class Then { FinishUpload, SignalAgain, StallUpload };

struct Case {
    const char* name;
    int signal;
    const char* drain_timeout;
    Then then;
    int status;         // the exit status
    bool answered;      // the sign-in in flight got its answer
    bool stopped_line;  // "Server stopped" was logged
};

// A sign-in whose body is still arriving is in flight when the signal comes: the server has asked for the
// body (100 Continue), so its handler runs. An idle keep-alive connection waits beside it.
TEST(Shutdown, SignalDrainsTheRequestsInFlight) {
    const Case cases[] = {
        {"SIGTERM: the sign-in is answered, then the process exits", SIGTERM, "60", Then::FinishUpload, 0,
         true, true},
        {"SIGINT drains the same way", SIGINT, "60", Then::FinishUpload, 0, true, true},
        {"a second signal ends the drain at once", SIGTERM, "60", Then::SignalAgain, 128 + SIGTERM, false,
         false},
        {"the deadline abandons a body that never ends", SIGTERM, "1", Then::StallUpload, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testapp::AppOptions options;
        options.dotenv["HTTP_DRAIN_SECONDS"] = c.drain_timeout;
        testapp::AppServer app(options);
        ASSERT_EQ(app.error(), "");
        ASSERT_NE(app.AddUser("drain@example.org", kPassword, 1), 0);

        testhttp::RawClient idle(app.port());
        ASSERT_TRUE(idle.connected());
        ASSERT_TRUE(idle.Send("GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(idle.ReadUntil("HTTP/1.1 200 OK", 10s)) << idle.received();

        const std::string body = "email=drain%40example.org&password=" + std::string(kPassword);
        const std::size_t half = body.size() / 2;
        testhttp::RawClient upload(app.port());
        ASSERT_TRUE(upload.connected());
        ASSERT_TRUE(
            upload.Send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, half)));
        ASSERT_TRUE(upload.ReadUntil("100 Continue\r\n\r\n", 10s)) << upload.received();

        const pid_t pid = app.process().pid();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        EXPECT_TRUE(RefusesWithin(app.port(), 10s)) << "new connections are still accepted";
        EXPECT_TRUE(idle.ClosedWithin(10s)) << "the idle keep-alive connection stays open";
        EXPECT_TRUE(app.process().Running());

        switch (c.then) {
            case Then::FinishUpload:
                ASSERT_TRUE(upload.Send(body.substr(half)));
                break;
            case Then::SignalAgain:
                ASSERT_EQ(::kill(pid, c.signal), 0);
                break;
            case Then::StallUpload:
                break;
        }
        EXPECT_TRUE(upload.ClosedWithin(20s));
        const bool answered = upload.received().find("HTTP/1.1 303 See Other\r\n") != std::string::npos;
        EXPECT_EQ(answered, c.answered) << upload.received();
        if (c.answered) {
            EXPECT_NE(upload.received().find("Location: /dashboard\r\n"), std::string::npos)
                << upload.received();
        }

        EXPECT_EQ(app.process().WaitForExit(20s), c.status) << app.process().Stderr();
        const std::string err = app.process().Stderr();
        EXPECT_EQ(err.find("Server stopped") != std::string::npos, c.stopped_line) << err;
        EXPECT_EQ(app.process().SanitizerReport(), std::nullopt);
    }
}

// The leak check that every server's exit goes through runs here: under the sanitizer build a program that
// drops an allocation is reported (ptrace limits or ASAN_OPTIONS could stop LeakSanitizer unseen).
TEST(Shutdown, TheLeakCheckRuns) {
#ifdef DOORSTEP_LEAK_PROBE
    auto started =
        testpg::ServerProcess::Start({DOORSTEP_LEAK_PROBE, {}, testpg::InheritedEnvironment(), ""});
    ASSERT_FALSE(started.err) << *started.err;
    EXPECT_NE(started.process->WaitForExit(60s), 0);
    const auto report = started.process->SanitizerReport();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("leak_probe.cpp"), std::string::npos) << *report;
#else
    GTEST_SKIP() << "not a sanitizer build";
#endif
}

}  // namespace
