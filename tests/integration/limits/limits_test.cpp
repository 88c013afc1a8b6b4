// What one client, or a crowd of them, can cost the real server: threads, memory, disk and descriptors.
// Each test waits for conditions with a bound; the latency figures under load are measured in bench/stall.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "testapp/app_server.h"
#include "testapp/proc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testapp::ResetPeak;
using testapp::StatusKiB;

constexpr const char* kCss = "/static/css/tailwind.css";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Bytes the process has passed to write() (files; answers go out with sendmsg).
long long WrittenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

// Bytes received on the server's sockets that it has not read yet.
long long UnreadBytes(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    long long total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) {
            total += std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return total;
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int Dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the server sent within the bound, until it closed (or, given until, sent that text).
std::string ReadUntilClose(int fd, std::chrono::milliseconds bound, std::string_view until = {}) {
    std::string out;
    const auto end = Clock::now() + bound;
    char buf[4096];
    while (Clock::now() < end && (until.empty() || out.find(until) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The server's environment for memory checks: ASan's quarantine would keep freed buffers resident.
std::map<std::string, std::string> MemoryEnv(std::map<std::string, std::string> env) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    return env;
}

// The server's stack of handlers waiting on PostgreSQL must not hold the I/O threads: while another
// connection holds the users table locked, static files answer, and requests past the worker queue get 503.
TEST(Limits, StaticFilesAnswerWhileUsersIsLocked) {
    testapp::AppOptions options;
    options.env = {{"HTTP_WORKERS", "4"}, {"HTTP_QUEUE", "4"}};
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const std::int64_t user = app.AddUser("locked@example.org", "a password", 1);
    ASSERT_NE(user, 0);
    const auto cookie = app.Session(user, 1);

    PGconn* lock = PQconnectdb(app.db().conninfo().c_str());
    ASSERT_EQ(PQstatus(lock), CONNECTION_OK) << PQerrorMessage(lock);
    PQclear(PQexec(lock, "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));

    // Eight profile pages: four on the workers, waiting for the lock, and four in the queue.
    std::atomic<int> answered{0};
    std::vector<int> statuses(8);
    std::vector<std::thread> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.emplace_back([&, i] {
            statuses[i] = testhttp::Connection(app.port(), 60s).request("GET", "/profile", cookie).status;
            ++answered;
        });
    }
    // Other tests share the cluster: only this database's waits on users count.
    const std::string waits =
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'users'::regclass "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
    ASSERT_TRUE(WaitFor([&] { return app.db().Scalar(waits) == "4"; }, 20s))
        << "the profile pages never waited on the lock";

    auto busy = testhttp::Connection(app.port(), 10s).request("GET", "/profile", cookie);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
    for (int i = 0; i < 20; ++i) {
        auto css = testhttp::Connection(app.port(), 5s).request("GET", kCss);
        EXPECT_EQ(css.status, 200) << css.error;
    }
    EXPECT_EQ(answered.load(), 0) << "the lock was not held while the static files were served";

    PQclear(PQexec(lock, "COMMIT"));
    PQfinish(lock);
    for (auto& t : waiting) {
        t.join();
    }
    for (int s : statuses) {
        EXPECT_EQ(s, 200);
    }
}

// A sign-in flood queues at bcrypt and costs sign-ins only: static files and a signed-in page still answer.
TEST(Limits, SignInFloodLeavesOtherPagesServed) {
    // Every guess runs bcrypt: the limits on failed sign-ins would answer most of the flood without it.
    testapp::AppOptions options;
    options.env = {{"LOGIN_ACCOUNT_FAILURES", "0"}, {"LOGIN_CLIENT_FAILURES", "0"}};
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const std::int64_t user = app.AddUser("flood@example.org", "right password", 1);
    ASSERT_NE(user, 0);
    const auto cookie = app.Session(user, 1);

    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 320; ++i) {
        flood.emplace_back([&] {
            testhttp::Connection conn(app.port(), 60s);
            while (!stop && conn.is_open()) {
                conn.request("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "email=flood%40example.org&password=wrong+password");
                ++logins;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return logins >= 64; }, 60s)) << "the flood never got going";

    std::vector<double> css_ms;
    for (int i = 0; i < 40; ++i) {
        const auto start = Clock::now();
        auto css = testhttp::Connection(app.port(), 5s).request("GET", kCss);
        css_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_EQ(css.status, 200) << css.error;
    }
    const auto start = Clock::now();
    auto profile = testhttp::Connection(app.port(), 10s).request("GET", "/profile", cookie);
    const double profile_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const int during = logins;
    stop = true;
    for (auto& t : flood) {
        t.join();
    }
    EXPECT_EQ(profile.status, 200) << profile.error;
    std::sort(css_ms.begin(), css_ms.end());
    // Generous bounds for a loaded machine; without the worker pool each of these waited for seconds.
    EXPECT_LT(css_ms.back(), 2000.0);
    EXPECT_LT(profile_ms, 5000.0);
    std::cout << "static GET max " << css_ms.back() << " ms, median " << css_ms[css_ms.size() / 2]
              << " ms; /profile " << profile_ms << " ms; " << during << " sign-ins meanwhile\n";
}

// Bodies: read only when a handler asks, held in memory only up to the shared budget, and never spooled
// for a route that does not read them.
class Bodies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testapp::AppOptions options;
        options.env = MemoryEnv({{"HTTP_BODY_MEMORY_MB", "32"}});
        app_ = new testapp::AppServer(options);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }
    static testapp::AppServer& app() { return *app_; }
    static pid_t pid() { return app().process().pid(); }
    static testapp::AppServer* app_;
};
testapp::AppServer* Bodies::app_ = nullptr;

// Ten million bytes of "a&": five million empty fields. The form stops at its field limit, and twelve at once
// stay within the body budget plus the decoded fields.
TEST_F(Bodies, ManyEmptyFieldsCostLittle) {
    std::string body;
    body.reserve(10'000'000);
    for (int i = 0; i < 5'000'000; ++i) {
        body += "a&";
    }
    const auto cookie = app().Session(1, 1);
    const long before = ResetPeak(pid());
    std::vector<std::thread> senders;
    std::vector<int> statuses(12);
    for (int i = 0; i < 12; ++i) {
        senders.emplace_back([&, i] {
            testhttp::HeaderList headers = cookie;
            headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            statuses[i] = testhttp::Connection(app().port(), 60s)
                              .request("POST", "/profile/update", headers, body)
                              .status;
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    for (int s : statuses) {
        EXPECT_EQ(s, 400);
    }
    const long grown = StatusKiB(pid(), "VmHWM") - before;
    EXPECT_LT(grown, (32 + 48) << 10) << "VmHWM grew by " << grown << " KiB";
    std::cout << "twelve 10 MB forms at once: VmHWM " << before << " -> " << before + grown << " KiB\n";
}

// Sixty-four clients send most of an 8 MB form and stall: what they sent is held within the budget, and
// given back once they go.
TEST_F(Bodies, StalledBodiesStayWithinTheBudget) {
    const auto cookie = app().Session(1, 1);
    const std::string chunk(1 << 20, 'x');
    const long before = ResetPeak(pid());
    const long rss_before = StatusKiB(pid(), "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
        int fd = Dial(app().port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        std::string head = "POST /profile/update HTTP/1.1\r\nHost: x\r\nCookie: " + cookie.front().second +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(8 << 20) + "\r\n\r\n";
        ASSERT_TRUE(SendAll(fd, head));
    }
    for (int fd : fds) {
        for (int mib = 0; mib < 7; ++mib) {
            ASSERT_TRUE(SendAll(fd, chunk));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return UnreadBytes(app().port()) == 0; }, 60s))
        << "the server did not read the bodies";
    const long grown = StatusKiB(pid(), "VmHWM") - before;
    EXPECT_LT(grown, (32 + 48) << 10) << "VmHWM grew by " << grown << " KiB for 448 MiB of stalled bodies";
    for (int fd : fds) {
        ::close(fd);
    }
    // Worker threads and connection buffers stay; the bodies' memory goes.
    EXPECT_TRUE(WaitFor([&] { return StatusKiB(pid(), "VmRSS") < rss_before + (48 << 10); }, 30s))
        << "VmRSS stayed at " << StatusKiB(pid(), "VmRSS") << " KiB after the clients left, from "
        << rss_before;
    std::cout << "64 stalled 7 MiB bodies: VmHWM " << before << " -> " << before + grown << " KiB\n";
}

// A 2 GB body to a static file is never read: the answer comes, the connection closes, nothing is written.
TEST_F(Bodies, HugeBodyToAStaticFileWritesNothing) {
    struct Case {
        std::string name;
        std::string framing;
    };
    const std::vector<Case> cases = {
        {"length", "Content-Length: 2147483648\r\n"},
        {"chunked", "Transfer-Encoding: chunked\r\n"},
    };
    const std::string chunk(1 << 20, 'x');
    const std::string chunked_piece = "100000\r\n" + chunk + "\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long written = WrittenBytes(pid());
        int fd = Dial(app().port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            SendAll(fd, std::string("POST ") + kCss + " HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n"));
        // Keep sending until the server answers and stops reading; at most the stated 2 GB.
        std::string answer;
        for (int mib = 0; mib < 2048 && answer.empty(); ++mib) {
            if (!SendAll(fd, c.name == "chunked" ? chunked_piece : chunk)) {
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                answer = ReadUntilClose(fd, 5s);
            }
        }
        if (answer.empty()) {
            answer = ReadUntilClose(fd, 5s);
        }
        ::close(fd);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        EXPECT_LT(WrittenBytes(pid()) - written, 1 << 20);
    }
}

// A small unread body is dropped after the answer and the connection carries the next request.
TEST_F(Bodies, SmallUnreadBodyKeepsTheConnection) {
    testhttp::Connection conn(app().port());
    auto first = conn.request("POST", kCss, {{"Content-Type", "text/plain"}}, std::string(100 << 10, 'y'));
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(conn.is_open());
    auto second = conn.request("GET", kCss);
    EXPECT_EQ(second.status, 200) << second.error;
}

// Stalled and half-sent requests, with short deadlines: they hold no worker while they wait, and are cut.
class Stalls : public ::testing::Test {
  protected:
    static constexpr auto kTimeout = 3s;
    static void SetUpTestSuite() {
        testapp::AppOptions options;
        options.env = {{"HTTP_HEAD_TIMEOUT", "3"}, {"HTTP_BODY_TIMEOUT", "3"}};
        app_ = new testapp::AppServer(options);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }
    static testapp::AppServer& app() { return *app_; }
    static testapp::AppServer* app_;
};
testapp::AppServer* Stalls::app_ = nullptr;

// What each connection of a crowd got until the server closed it, and when it closed (max() when it did not
// within the bound).
struct Closed {
    std::string answer;
    Clock::time_point at = Clock::time_point::max();
};

std::vector<Closed> WaitForClose(const std::vector<int>& fds, std::chrono::milliseconds bound) {
    std::vector<Closed> out(fds.size());
    std::vector<bool> open(fds.size(), true);
    std::size_t left = fds.size();
    const auto end = Clock::now() + bound;
    char buf[4096];
    while (left > 0 && Clock::now() < end) {
        std::vector<pollfd> polls;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (open[i]) {
                polls.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (::poll(polls.data(), polls.size(), 50) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0) {
                continue;
            }
            const std::size_t i = which[k];
            ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                out[i].answer.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                out[i].at = Clock::now();
                open[i] = false;
                --left;
            }
        }
    }
    return out;
}

// Whether the server cut any of the connections yet (a 100 Continue is not a cut).
bool AnyCut(const std::vector<int>& fds) {
    char buf[512];
    for (int fd : fds) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(" 408 ") !=
                                    std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

// Crowds of stalled requests: while they wait, a signed-in page and a static file answer at once; each is
// answered 408 and closed once its deadline passes, not before.
TEST_F(Stalls, StalledRequestsHoldNoWorkerAndAreCut) {
    rlimit fds_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds_limit), 0);
    fds_limit.rlim_cur = fds_limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds_limit), 0);
    const std::int64_t user = app().AddUser("stalled@example.org", "a password", 1);
    ASSERT_NE(user, 0);
    const auto cookie = app().Session(user, 1);
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string login = "POST /login HTTP/1.1\r\nHost: x\r\n" + form;

    struct Case {
        std::string name;
        int count;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"body stated, none sent", 600, login + "Content-Length: 1000000000\r\n\r\n"},
        {"chunked body, none sent", 600, login + "Transfer-Encoding: chunked\r\n\r\n"},
        {"body stops part way", 600, login + "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'x')},
        {"100 Continue, then no body", 600,
         login + "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"},
        // Past its first share the body is read on the worker, under the same deadline.
        {"body stops past the share that reaches the worker", 4,
         login + "Content-Length: 20000000\r\n\r\n" + std::string(11 << 20, 'x')},
        {"half-sent head", 600,
         "GET /profile HTTP/1.1\r\nHost: x\r\nCookie: " + cookie.front().second + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        // When each connection's last byte went out: its deadline counts from there, and sending to a crowd
        // of hundreds takes a while on a busy machine.
        std::vector<Clock::time_point> sentAt;
        for (int i = 0; i < c.count; ++i) {
            int fd = Dial(app().port());
            ASSERT_GE(fd, 0) << "connection " << i;
            fds.push_back(fd);
            ASSERT_TRUE(SendAll(fd, c.sent));
            sentAt.push_back(Clock::now());
        }

        for (const auto& [target, headers] :
             std::vector<std::pair<std::string, testhttp::HeaderList>>{{"/profile", cookie}, {kCss, {}}}) {
            const auto start = Clock::now();
            auto res = testhttp::Connection(app().port(), 10s).request("GET", target, headers);
            const auto took = Clock::now() - start;
            EXPECT_EQ(res.status, 200) << target << ": " << res.error;
            // Generous for a loaded machine; before, the page waited for as long as the crowd stalled.
            EXPECT_LT(took, 2s) << target;
        }
        ASSERT_FALSE(AnyCut(fds)) << "the crowd was cut before the pages were asked for";

        const auto closed = WaitForClose(fds, kTimeout + 20s);
        int cut = 0;
        for (std::size_t i = 0; i < closed.size(); ++i) {
            const Closed& k = closed[i];
            if (k.at == Clock::time_point::max()) {
                ADD_FAILURE() << "connection " << i << " still open " << (kTimeout + 20s).count() << " s on";
                break;
            }
            EXPECT_GE(k.at - sentAt[i], kTimeout - 500ms) << "connection " << i << " cut early";
            EXPECT_NE(k.answer.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos)
                << "connection " << i << " got: " << k.answer.substr(0, 200);
            ++cut;
        }
        EXPECT_EQ(cut, c.count);
        for (int fd : fds) {
            ::close(fd);
        }
    }
}

// A slow link that keeps sending outlasts both deadlines: a head and a sign-in form sent a few bytes at a
// time, for twice the timeout in all.
TEST_F(Stalls, SlowSteadyRequestIsServed) {
    ASSERT_NE(app().AddUser("slow@example.org", "a password", 1), 0);
    const std::string body = "email=slow%40example.org&password=a+password";
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    int fd = Dial(app().port());
    ASSERT_GE(fd, 0);
    // The head in four pieces within the head deadline, then the body over twice the body deadline.
    const auto pause = std::chrono::milliseconds(kTimeout) / 6;
    for (std::size_t at = 0; at < request.size(); at += (request.size() + 3) / 4) {
        ASSERT_TRUE(SendAll(fd, std::string_view(request).substr(at, (request.size() + 3) / 4)));
        std::this_thread::sleep_for(pause);
    }
    const std::size_t piece = body.size() / 12 + 1;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::this_thread::sleep_for(pause);
        ASSERT_TRUE(SendAll(fd, std::string_view(body).substr(at, piece)));
    }
    const std::string answer = ReadUntilClose(fd, 30s, "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 303 See Other") << answer;
    EXPECT_EQ(answer.find("error="), std::string::npos) << answer;
}

// Idle keep-alive connections go after the idle timeout.
TEST(Limits, IdleConnectionsAreClosed) {
    testapp::AppOptions options;
    options.env = {{"HTTP_IDLE_TIMEOUT", "1"}};
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    int fd = Dial(app.port());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    std::string got = ReadUntilClose(fd, 20s);
    const auto waited = Clock::now() - start;
    ::close(fd);
    EXPECT_EQ(got, "");
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 20s) << "the idle connection was not closed";
}

// Holds count connections to the port in a child process (this one may not open that many) until release()
// ends it.
class IdleCrowd {
  public:
    IdleCrowd(std::uint16_t port, int count) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(ready[0]);
            int opened = 0;
            for (int& fd : fds) {
                fd = Dial(port);
                if (fd < 0) {
                    break;
                }
                ++opened;
            }
            ssize_t wrote = ::write(ready[1], &opened, sizeof opened);
            ::pause();
            ::_exit(wrote == sizeof opened ? 0 : 1);
        }
        ::close(ready[1]);
        if (pid_ > 0) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 120000) > 0 && ::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) {
                opened_ = 0;
            }
        }
        ::close(ready[0]);
    }
    ~IdleCrowd() { release(); }
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    int opened() const { return opened_; }
    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int opened_ = 0;
};

// The soft descriptor limit is raised to the hard one; and once descriptors run short, the oldest idle
// connections make room for new clients: 25 000 idle connections against a server allowed 4 096.
TEST(Limits, IdleConnectionsDoNotLockOutNewClients) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    const rlimit low{1024, mine.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    testapp::AppServer app;
    ::setrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_EQ(app.error(), "");
    const pid_t pid = app.process().pid();
    rlimit server{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &server), 0);
    EXPECT_EQ(server.rlim_cur, mine.rlim_max);

    const rlimit tight{4096, 4096};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    IdleCrowd first(app.port(), 12500);
    IdleCrowd second(app.port(), 12500);
    EXPECT_EQ(first.opened() + second.opened(), 25000);
    auto css = testhttp::Connection(app.port(), 20s).request("GET", kCss);
    EXPECT_EQ(css.status, 200) << css.error;
    first.release();
    second.release();
    EXPECT_TRUE(app.process().Running());
}

}  // namespace
