#include "web/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC's inliner sees Beast's optional content length as maybe uninitialized when the parser runs from
// several places; Beast sets it before every read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "base/ascii.h"
#include "log/logger.h"
#include "web/compress.h"
#include "web/cookie.h"
#include "web/head_checks.h"
#include "web/url.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadBuffer = 64 << 10;
// Per-connection buffers above this size are given back after a request.
constexpr std::size_t kKeepBuffer = 64 << 10;
// An unread body up to this size is read and dropped after the answer, keeping the connection; past it the
// connection closes.
constexpr std::uint64_t kDiscardLimit = 256 << 10;
// Sent before reading a body whose client waits for it.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The share of a body that the connection reads before its handler goes to a worker: the spool's in-memory
// share, so a body up to it reaches the worker whole.
constexpr std::uint64_t kBodyBeforeWorker = Spool::kDefaultMemory;

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

// Reads a request head and streams its body into a spool, straight into the shapes the Request uses.
class RequestParser : public http::basic_parser<true> {
  public:
    RequestParser() {
        header_limit(kHeaderLimit);
        body_limit(boost::none);
    }

    std::string method;
    std::string target;
    unsigned version = 11;
    http::fields fields;
    Spool body;
    // Why the spool refused the body's bytes, when it did.
    std::optional<std::string> body_error;
    // Drops the body's bytes instead of storing them, failing past kDiscardLimit.
    bool discard = false;
    // The Content-Length, when the body has one.
    std::optional<std::uint64_t> stated_length;

  private:
    void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str, int v,
                         beast::error_code&) override {
        method.assign(method_str.data(), method_str.size());
        target.assign(target_str.data(), target_str.size());
        version = static_cast<unsigned>(v);
        head_bytes_ = method.size() + target.size() + 12;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = http::error::bad_version;
    }

    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       beast::error_code& ec) override {
        // The field container stores lengths in 16 bits and throws beyond; such a field is over our limit.
        if (name_string.size() > 65000 || value.size() > 65000) {
            ec = http::error::header_limit;
            return;
        }
        // Beast's own limit applies to the unparsed rest only, so the whole head is counted here.
        head_bytes_ += name_string.size() + value.size() + 4;
        if (head_bytes_ > kHeaderLimit) {
            ec = http::error::header_limit;
            return;
        }
        fields.insert(name, name_string, value);
    }

    void on_header_impl(beast::error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length) {
            stated_length = *length;
        }
    }

    std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
        take(data, ec);
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
        take(data, ec);
        return data.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    std::size_t head_bytes_ = 0;
    std::uint64_t discarded_ = 0;

    void take(beast::string_view data, beast::error_code& ec) {
        if (!discard) {
            // The memory for a stated length is taken once a handler reads the body, not when the head
            // arrives.
            if (body.size() == 0 && stated_length) {
                store(body.expect(*stated_length), ec);
            }
            store(body.append(sv(data)), ec);
        } else if ((discarded_ += data.size()) > kDiscardLimit) {
            ec = http::error::body_limit;
        }
    }

    void store(Result<void> stored, beast::error_code& ec) {
        if (!stored) {
            body_error = std::move(stored.error());
            ec = beast::errc::make_error_code(beast::errc::io_error);
        }
    }
};

// Cancels the operations on a socket when it runs out before disarm(). Armed and disarmed on the socket's
// own event loop only.
class Deadline {
  public:
    Deadline(net::io_context& loop, tcp::socket& socket) : timer_(loop), socket_(socket) {}
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Zero arms nothing.
    void arm(std::chrono::seconds after) {
        disarm();
        expired_ = false;
        if (after.count() <= 0) {
            return;
        }
        // The wait may complete after this object is gone; live says whether it still may act.
        auto live = std::make_shared<bool>(true);
        live_ = live;
        timer_.expires_after(after);
        timer_.async_wait([this, live](const beast::error_code& ec) {
            if (ec || !*live) {
                return;
            }
            *live = false;
            expired_ = true;
            beast::error_code ignored;
            socket_.cancel(ignored);
        });
    }

    void disarm() {
        if (live_) {
            *live_ = false;
            live_.reset();
            timer_.cancel();
        }
    }

    // Whether the last deadline armed ran out (and cancelled what the socket was doing).
    bool expired() const { return expired_; }

  private:
    net::steady_timer timer_;
    tcp::socket& socket_;
    std::shared_ptr<bool> live_;
    bool expired_ = false;
};

bool body_allowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':') {
            return false;
        }
    }
    return true;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (base::iequals(item, token)) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return false;
}

// The Date header value, formatted once per second per thread.
std::string_view date_now() {
    thread_local std::time_t cached = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cached) {
        cached = now;
        text = http_date(static_cast<std::int64_t>(now));
    }
    return text;
}

void append_status_line(std::string& out, unsigned version, int status) {
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view text = status_text(status);
    out += text.empty() ? std::string_view("status code") : text;
    out += "\r\n";
}

// The head of an answer; the body goes after it unchanged.
void build_head(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive,
                bool head_only) {
    const int status = w.status() == 0 ? 200 : w.status();
    out.clear();
    append_status_line(out, version, status);
    const Headers& h = w.sent_header();
    h.for_each([&](std::string_view name, std::string_view value) {
        if (!valid_header_name(name) || base::iequals(name, "Content-Length") ||
            base::iequals(name, "Connection") || base::iequals(name, "Transfer-Encoding")) {
            return;
        }
        out += name;
        out += ": ";
        for (char c : value) {
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        }
        out += "\r\n";
    });
    if (!h.has("Date")) {
        out += "Date: ";
        out += date_now();
        out += "\r\n";
    }
    if (body_allowed(status)) {
        if (!h.has("Content-Type") && w.file() < 0 && !w.body().empty() && !head_only) {
            out += "Content-Type: ";
            out += detect_content_type(w.body());
            out += "\r\n";
        }
        // A HEAD answer states a length only when the handler produced a body to measure.
        if (!head_only || w.content_length() > 0 || w.file() >= 0) {
            out += "Content-Length: ";
            out += std::to_string(w.content_length());
            out += "\r\n";
        }
    }
    if (!keep_alive && version >= 11) {
        out += "Connection: close\r\n";
    } else if (keep_alive && version == 10) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
}

std::string plain_answer(int status) {
    std::string text = std::to_string(status) + " " + std::string(status_text(status));
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           text;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(ep.port());
}

// Each connection is a descriptor; let the process use as many as its hard limit allows.
void raise_open_file_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
    });
}

bool transient_accept_error(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == net::error::connection_aborted ||
           ec == net::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO;
}

// Glibc raises its mmap threshold to the size of each freed mmapped block, after which large buffers come
// from the heap and stay resident when freed; a fixed threshold keeps returning them to the system. Below it
// sit rendered pages (a few hundred KiB): mapped and unmapped each time, they cost page faults and a TLB
// flush on every core per page. Fixing the threshold also fixes the trim threshold, so it is set too: a heap
// keeps that much free top for the next page instead of handing it back (madvise, the same flush) after each
// one.
void return_large_buffers() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    });
}

// Threads for handlers that wait, started as jobs need them up to a maximum and kept once started. A waiting
// thread costs little (its stack's touched pages), so the maximum is sized for waiting: a flood of sign-ins
// parks its handlers at bcrypt's gate and still leaves threads for the other pages.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned max) : max_(max) {}
    ~WorkerPool() { join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_ && !stopping_) {
            threads_.emplace_back([this] { work(); });
        } else {
            ready_.notify_one();
        }
    }

    std::size_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return jobs_.size();
    }

    // Runs the jobs already given, then ends the threads.
    void join() { join_until(std::chrono::steady_clock::time_point::max()); }

    // As join, unless jobs still run at the deadline: then false, and the threads go on (join waits for
    // them).
    bool join_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
        if (!ended_.wait_until(lock, deadline, [this] { return ended_threads_ == threads_.size(); })) {
            return false;
        }
        lock.unlock();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
        ended_threads_ = 0;
        return true;
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) {
                ++ended_threads_;
                ended_.notify_all();
                return;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const unsigned max_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable ended_;
    std::size_t ended_threads_ = 0;
};

ServerOptions with_defaults(ServerOptions o) {
    if (o.workers == 0) {
        o.workers = 512;
    }
    if (o.queue == 0) {
        o.queue = 1024;
    }
    if (o.body_memory == 0) {
        o.body_memory = Spool::kDefaultSharedBudget;
    }
    return o;
}

}  // namespace

Handler OnWorkers(Handler handler) {
    return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
        if (!r.defer(handler)) {
            handler(w, r);
        }
    };
}

struct Server::Impl {
    Impl(Handler h, ServerOptions o)
        : handler(std::move(h)), options(with_defaults(o)), loops(first_loop()), workers(options.workers) {}

    static std::vector<std::unique_ptr<net::io_context>> first_loop() {
        std::vector<std::unique_ptr<net::io_context>> v;
        v.push_back(std::make_unique<net::io_context>(1));
        return v;
    }

    // A connection waiting for the first byte of its next request.
    struct Idle {
        int fd;
        std::chrono::steady_clock::time_point since;
        bool shut = false;
        // Spared by the drain's start (keep_through_drain).
        bool kept = false;
    };

    // One client connection and what its requests share.
    struct Connection {
        Connection(tcp::socket s, net::io_context& l) : socket(std::move(s)), loop(l), deadline(l, socket) {}
        tcp::socket socket;
        // The event loop that serves this connection.
        net::io_context& loop;
        // Bounds the wait for a request head and for each piece of a body.
        Deadline deadline;
        // A head or body stalled past its deadline: the connection answers 408 and closes without waiting.
        bool timed_out = false;
        std::string remote;
        beast::flat_buffer buffer;
        std::unique_ptr<char[]> file_chunk;
        // A 100 Continue is owed before the body is read.
        bool continue_owed = false;
        // The request's body could not be read to its end; the connection cannot carry another request.
        bool broken = false;
        // The answer that replaces the handler's when the body was malformed or could not be stored.
        int body_refusal = 0;
        // The answer's head, and how much of head and body the worker that ran the handler already sent.
        std::string head;
        std::size_t sent_early = 0;
        // The worker built the head (and chose keep-alive) and sent what the socket took at once.
        bool early = false;
        bool early_keep_alive = false;
        // The last request asked to keep the connection through the drain's start (keep_through_drain).
        bool kept_through_drain = false;
    };

    // How reading a request head ended.
    enum class Head { ok, closed, refused };

    Handler handler;
    ServerOptions options;
    // One event loop per I/O thread, each with the connections it accepted: threads that shared one loop
    // took turns at its lock and woke each other for every event. The first also runs the acceptor.
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::size_t next_loop = 0;
    // A loop with no connection yet still runs, waiting for one.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    WorkerPool workers;
    std::atomic<std::size_t> waiting{0};
    tcp::acceptor acceptor{*loops.front()};
    std::string addr;
    std::uint16_t bound_port = 0;
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> threads;
    // Taken by launch and halt, so that a stop that comes before the loops exist ends them as they start.
    std::mutex run_mutex;
    std::atomic<bool> stopped{false};
    std::mutex idle_mutex;
    // Oldest first.
    std::list<Idle> idle;
    // Set by shutdown (under idle_mutex): a connection that turns idle is shut at once.
    bool draining = false;
    // Connections being served; shutdown waits for them to end.
    std::mutex sessions_mutex;
    std::condition_variable sessions_ended;
    std::size_t sessions = 0;

    // Starts accepting, with one loop per I/O thread.
    bool launch(unsigned count);
    void stop_loops();
    // Stops the loops and their threads, then waits for the workers until the deadline; false when handlers
    // still ran then.
    bool halt(std::chrono::steady_clock::time_point deadline);
    void end_session();
    net::awaitable<void> accept_loop();
    // Counts the connection and serves it on the loop.
    void start_session(tcp::socket socket, net::io_context& loop);
    // On the first loop's thread: serves what is queued on the listener, then closes it.
    void close_listener();
    net::awaitable<void> reap_idle();
    std::size_t shut_idle(std::size_t at_most, std::chrono::steady_clock::time_point older_than);
    std::list<Idle>::iterator enlist_idle(Connection& c);
    // Whether the connection was shut meanwhile.
    bool delist_idle(std::list<Idle>::iterator entry);
    net::awaitable<bool> wait_for_request(Connection& c);
    net::awaitable<void> session(tcp::socket socket, net::io_context& loop);
    net::awaitable<Head> read_head(Connection& c, RequestParser& p, std::optional<std::string>& refusal);
    net::awaitable<void> run_handler(Connection& c, RequestParser& p, ResponseWriter& w, Request& r,
                                     const std::function<void()>& after);
    net::awaitable<void> call_on_worker(const Handler& h, ResponseWriter& w, Request& r,
                                        const std::function<void()>& after);
    Result<void> read_body(Connection& c, RequestParser& p, Spool& out);
    net::awaitable<Result<void>> read_body_async(Connection& c, RequestParser& p, std::uint64_t up_to);
    net::awaitable<beast::error_code> read_body_some(Connection& c, RequestParser& p, std::uint64_t up_to);
    Result<void> body_failed(Connection& c, RequestParser& p, const beast::error_code& ec);
    net::awaitable<bool> drop_unread_body(Connection& c, RequestParser& p, const Request& r);
    void send_early(Connection& c, ResponseWriter& w, const Request& r, const RequestParser& p,
                    unsigned version, bool keep_alive, bool head_only);
    net::awaitable<bool> write_answer(Connection& c, const ResponseWriter& w, unsigned version,
                                      bool keep_alive, bool head_only);
    net::awaitable<bool> send_file_body(Connection& c, const ResponseWriter& w);
    net::awaitable<void> answer_and_drain(Connection& c, const std::string& answer);
    void fail(std::string text);
};

void Server::Impl::fail(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::move(text);
    }
    stop_loops();
}

void Server::Impl::stop_loops() {
    for (auto& loop : loops) {
        loop->stop();
    }
}

// False when the server was stopped first: its loops are not started.
bool Server::Impl::launch(unsigned count) {
    std::lock_guard<std::mutex> lock(run_mutex);
    if (stopped) {
        return false;
    }
    Spool::set_shared_budget(options.body_memory);
    while (loops.size() < count) {
        loops.push_back(std::make_unique<net::io_context>(1));
    }
    for (auto& loop : loops) {
        keep_running.push_back(net::make_work_guard(*loop));
    }
    net::io_context& first = *loops.front();
    net::co_spawn(first, accept_loop(), net::detached);
    if (options.idle_timeout.count() > 0) {
        net::co_spawn(first, reap_idle(), net::detached);
    }
    return true;
}

// Shuts down (the session then closes) up to at_most idle connections idle since before older_than, oldest
// first; the number shut.
std::size_t Server::Impl::shut_idle(std::size_t at_most, std::chrono::steady_clock::time_point older_than) {
    std::lock_guard<std::mutex> lock(idle_mutex);
    std::size_t n = 0;
    for (Idle& i : idle) {
        // Its next request hears the drain; it ends then or at the deadline.
        if (i.kept && draining) {
            continue;
        }
        if (n == at_most || i.since >= older_than) {
            break;
        }
        if (!i.shut) {
            // Safe from another thread: the descriptor stays open until its session leaves this list.
            ::shutdown(i.fd, SHUT_RDWR);
            i.shut = true;
            ++n;
        }
    }
    return n;
}

net::awaitable<void> Server::Impl::reap_idle() {
    net::steady_timer timer(*loops.front());
    beast::error_code ec;
    const auto period =
        std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), options.idle_timeout);
    while (!stopped) {
        timer.expires_after(period);
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        shut_idle(SIZE_MAX, std::chrono::steady_clock::now() - options.idle_timeout);
    }
}

net::awaitable<void> Server::Impl::accept_loop() {
    beast::error_code ec;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        net::io_context& loop = *loops[next_loop];
        tcp::socket socket =
            co_await acceptor.async_accept(loop, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            if (ec == net::error::operation_aborted || stopped) {
                co_return;
            }
            if (!transient_accept_error(ec)) {
                fail("accept tcp " + addr + ": " + base::lower(ec.message()));
                co_return;
            }
            // Out of descriptors: the oldest idle connections make room for new clients. Otherwise, or
            // when none is idle, wait a little and try again.
            auto wait = backoff;
            if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
                std::size_t freed = shut_idle(64, std::chrono::steady_clock::time_point::max());
                if (freed > 0) {
                    wait = std::chrono::milliseconds(1);
                }
            }
            net::steady_timer timer(acceptor.get_executor(), wait);
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        next_loop = (next_loop + 1) % loops.size();
        start_session(std::move(socket), loop);
    }
}

void Server::Impl::start_session(tcp::socket socket, net::io_context& loop) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        ++sessions;
    }
    net::co_spawn(loop, session(std::move(socket), loop),
                  [this](const std::exception_ptr&) { end_session(); });
}

void Server::Impl::close_listener() {
    beast::error_code ec;
    // Connections the kernel has already queued on the listener are taken and served: closing it with them
    // waiting would reset them unanswered, and a balancer cannot tell whether such a request was run.
    acceptor.non_blocking(true, ec);
    while (!ec) {
        net::io_context& loop = *loops[next_loop];
        tcp::socket socket(loop);
        acceptor.accept(socket, ec);
        if (!ec) {
            next_loop = (next_loop + 1) % loops.size();
            start_session(std::move(socket), loop);
        }
    }
    acceptor.close(ec);
}

// Waits, listed as idle, until the next request's first byte; false when the connection ended meanwhile
// (by the client, the idle timeout, or to free its descriptor).
net::awaitable<bool> Server::Impl::wait_for_request(Connection& c) {
    if (c.buffer.size() > 0) {
        co_return true;
    }
    auto entry = enlist_idle(c);
    beast::error_code ec;
    co_await c.socket.async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, ec));
    const bool shut = delist_idle(entry);
    co_return !ec && !shut;
}

std::list<Server::Impl::Idle>::iterator Server::Impl::enlist_idle(Connection& c) {
    std::lock_guard<std::mutex> lock(idle_mutex);
    auto entry = idle.insert(idle.end(), Idle{c.socket.native_handle(), std::chrono::steady_clock::now(),
                                              false, c.kept_through_drain});
    c.kept_through_drain = false;
    if (draining && !entry->kept) {
        ::shutdown(entry->fd, SHUT_RDWR);
        entry->shut = true;
    }
    return entry;
}

bool Server::Impl::delist_idle(std::list<Idle>::iterator entry) {
    std::lock_guard<std::mutex> lock(idle_mutex);
    const bool shut = entry->shut;
    idle.erase(entry);
    return shut;
}

net::awaitable<Server::Impl::Head> Server::Impl::read_head(Connection& c, RequestParser& p,
                                                           std::optional<std::string>& refusal) {
    beast::error_code ec;
    c.deadline.arm(options.head_timeout);
    co_await http::async_read_header(c.socket, c.buffer, p, net::redirect_error(net::use_awaitable, ec));
    c.deadline.disarm();
    if (ec) {
        if (c.deadline.expired()) {
            c.timed_out = true;
            refusal = plain_answer(408);
        } else if (ec == http::error::header_limit) {
            refusal = plain_answer(431);
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            refusal = plain_answer(400);
        }
        co_return refusal ? Head::refused : Head::closed;
    }
    if (!head_acceptable(p.version, p.fields)) {
        refusal = plain_answer(400);
        co_return Head::refused;
    }
    c.continue_owed = false;
    std::string_view expect = sv(p.fields[http::field::expect]);
    if (!expect.empty()) {
        if (p.version < 11 || !base::iequals(expect, "100-continue")) {
            refusal = plain_answer(417);
            co_return Head::refused;
        }
        c.continue_owed = !p.is_done();
    }
    co_return Head::ok;
}

// Reads the rest of the body into out, for a handler that asks for it; blocks the calling thread until then.
Result<void> Server::Impl::read_body(Connection& c, RequestParser& p, Spool& out) {
    Result<void> result;
    if (p.is_done()) {
        // The connection read it whole before the handler came to a worker.
    } else if (c.loop.get_executor().running_in_this_thread()) {
        // A handler that stayed on the I/O thread: no other work of this connection is pending, so a plain
        // blocking read is safe (and no handler of ours does this).
        beast::error_code ec;
        if (c.continue_owed) {
            net::write(c.socket, net::buffer(kContinue.data(), kContinue.size()), ec);
            c.continue_owed = false;
        }
        if (!ec) {
            http::read(c.socket, c.buffer, p, ec);
        }
        if (ec) {
            result = body_failed(c, p, ec);
        }
    } else {
        std::promise<Result<void>> done;
        std::future<Result<void>> got = done.get_future();
        net::co_spawn(
            c.loop, read_body_async(c, p, UINT64_MAX), [&done](std::exception_ptr e, Result<void> read) {
                done.set_value(e ? Result<void>(base::Fail(std::string("http: reading request body failed")))
                                 : std::move(read));
            });
        // The I/O threads may stop under a handler (server stop); it then gives up rather than waiting on.
        while (got.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (stopped) {
                c.broken = true;
                return base::Fail(std::string("http: Server closed"));
            }
        }
        result = got.get();
    }
    out = std::move(p.body);
    return result;
}

// Reads the body on the connection's loop until it ends or up_to bytes of it are stored.
net::awaitable<Result<void>> Server::Impl::read_body_async(Connection& c, RequestParser& p,
                                                           std::uint64_t up_to) {
    beast::error_code ec;
    if (c.continue_owed) {
        co_await net::async_write(c.socket, net::buffer(kContinue.data(), kContinue.size()),
                                  net::redirect_error(net::use_awaitable, ec));
        c.continue_owed = false;
    }
    if (!ec) {
        ec = co_await read_body_some(c, p, up_to);
    }
    if (!ec) {
        co_return Result<void>();
    }
    co_return body_failed(c, p, ec);
}

// Parses body bytes until the body ends or up_to bytes are stored, each read under the body deadline.
net::awaitable<beast::error_code> Server::Impl::read_body_some(Connection& c, RequestParser& p,
                                                               std::uint64_t up_to) {
    beast::error_code ec;
    p.eager(true);
    while (!p.is_done() && p.body.size() < up_to) {
        c.deadline.arm(options.body_timeout);
        co_await http::async_read_some(c.socket, c.buffer, p, net::redirect_error(net::use_awaitable, ec));
        c.deadline.disarm();
        if (ec) {
            break;
        }
        // A full buffer for a body that is arriving, not for one that stalls before its first byte.
        if (c.buffer.capacity() < kReadBuffer) {
            c.buffer.reserve(kReadBuffer);
        }
    }
    if (ec && c.deadline.expired()) {
        c.timed_out = true;
    }
    co_return ec;
}

Result<void> Server::Impl::body_failed(Connection& c, RequestParser& p, const beast::error_code& ec) {
    c.broken = true;
    if (c.timed_out) {
        c.body_refusal = 408;
        return base::Fail(std::string("http: reading request body: timed out"));
    }
    if (p.body_error) {
        logging::Print("http: reading request body: " + *p.body_error);
        c.body_refusal = 500;
        return base::Fail(*p.body_error);
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        c.body_refusal = 400;
    }
    return base::Fail("http: reading request body: " + ec.message());
}

net::awaitable<void> Server::Impl::call_on_worker(const Handler& h, ResponseWriter& w, Request& r,
                                                  const std::function<void()>& after) {
    std::exception_ptr thrown;
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [&](auto completion) {
            auto done = std::make_shared<decltype(completion)>(std::move(completion));
            workers.submit([&, done] {
                try {
                    h(w, r);
                    after();
                } catch (...) {
                    thrown = std::current_exception();
                }
                // The coroutine resumes on its own executor, an I/O thread.
                auto ex = net::get_associated_executor(*done);
                net::post(ex, [done] { std::move (*done)(); });
            });
        },
        net::use_awaitable);
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

// Runs the handler chain on this I/O thread; the part of it that asked for the worker pool runs there, then
// after on the same worker, or is answered 503 when the pool's queue is full. An exception from a handler is
// left to the caller.
net::awaitable<void> Server::Impl::run_handler(Connection& c, RequestParser& p, ResponseWriter& w, Request& r,
                                               const std::function<void()>& after) {
    Handler deferred;
    r.set_defer_slot(&deferred);
    handler(w, r);
    r.set_defer_slot(nullptr);
    if (!deferred) {
        co_return;
    }
    // The body, or its first share, arrives before a worker is taken; a body that fails here is answered by
    // the connection (body_refusal) and the handler never runs.
    if (r.body_unread() && !p.is_done()) {
        const Result<void> read = co_await read_body_async(c, p, kBodyBeforeWorker);
        if (!read) {
            co_return;
        }
    }
    if (waiting.fetch_add(1) >= options.workers + options.queue) {
        waiting.fetch_sub(1);
        w.reset();
        w.header().set("Retry-After", "1");
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.write_header(503);
        w.write("Service Unavailable\n");
        co_return;
    }
    std::exception_ptr thrown;
    try {
        co_await call_on_worker(deferred, w, r, after);
    } catch (...) {
        thrown = std::current_exception();
    }
    waiting.fetch_sub(1);
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

// After the answer is made: drops a body nobody read when it is small, so the connection can carry the next
// request; false when the connection must close instead.
net::awaitable<bool> Server::Impl::drop_unread_body(Connection& c, RequestParser& p, const Request& r) {
    if (c.broken) {
        co_return false;
    }
    if (!r.body_unread()) {
        co_return true;
    }
    // What arrived before the handler ran counts too: a large body nobody read closes the connection.
    if (p.body.size() > kDiscardLimit) {
        co_return false;
    }
    if (p.is_done()) {
        co_return true;
    }
    // The client waits for a 100 Continue that never came, or the rest is too large to read for nothing.
    if (c.continue_owed) {
        co_return false;
    }
    if (p.stated_length && *p.stated_length > kDiscardLimit) {
        co_return false;
    }
    p.discard = true;
    const beast::error_code ec = co_await read_body_some(c, p, UINT64_MAX);
    co_return !ec;
}

// The head and the written body (none for HEAD or a bodiless status).
std::array<std::string_view, 2> answer_parts(const std::string& head, const ResponseWriter& w,
                                             bool head_only) {
    const int status = w.status() == 0 ? 200 : w.status();
    const bool send_body = !head_only && body_allowed(status);
    return {head, send_body ? std::string_view(w.body()) : std::string_view()};
}

// A worker that made an answer held in memory sends what the socket takes without waiting, so the client
// has it without waiting for the connection's I/O thread to wake; that thread sends the rest. Not when the
// connection may still carry unread body bytes or closes for a large unread one, nor for a file answer (sent
// in chunks by the I/O thread).
void Server::Impl::send_early(Connection& c, ResponseWriter& w, const Request& r, const RequestParser& p,
                              unsigned version, bool keep_alive, bool head_only) {
    if (c.body_refusal != 0 || c.broken || w.file() >= 0 ||
        (r.body_unread() && (!p.is_done() || p.body.size() > kDiscardLimit))) {
        return;
    }
    CompressAnswer(r, w);
    c.early_keep_alive = keep_alive && !has_token(w.sent_header().get("Connection"), "close");
    build_head(c.head, w, version, c.early_keep_alive, head_only);
    c.early = true;
    const auto parts = answer_parts(c.head, w, head_only);
    std::array<iovec, 2> iov = {iovec{const_cast<char*>(parts[0].data()), parts[0].size()},
                                iovec{const_cast<char*>(parts[1].data()), parts[1].size()}};
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = iov.size();
    // A failure is the I/O thread's to see when it sends the rest.
    const ssize_t n = ::sendmsg(c.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    c.sent_early = n > 0 ? static_cast<std::size_t>(n) : 0;
}

net::awaitable<bool> Server::Impl::write_answer(Connection& c, const ResponseWriter& w, unsigned version,
                                                bool keep_alive, bool head_only) {
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (c.early) {
        auto parts = answer_parts(c.head, w, head_only);
        std::size_t skip = c.sent_early;
        for (std::string_view& part : parts) {
            const std::size_t n = std::min(skip, part.size());
            part.remove_prefix(n);
            skip -= n;
        }
        if (parts[0].empty() && parts[1].empty()) {
            co_return true;
        }
        std::array<net::const_buffer, 2> rest = {net::buffer(parts[0]), net::buffer(parts[1])};
        co_await net::async_write(c.socket, rest, token);
        co_return !ec;
    }
    build_head(c.head, w, version, keep_alive, head_only);
    const int status = w.status() == 0 ? 200 : w.status();
    const bool send_body = !head_only && body_allowed(status);
    if (send_body && w.file() < 0) {
        std::array<net::const_buffer, 2> parts = {net::buffer(c.head), net::buffer(w.body())};
        co_await net::async_write(c.socket, parts, token);
        co_return !ec;
    }
    co_await net::async_write(c.socket, net::buffer(c.head), token);
    if (ec) {
        co_return false;
    }
    // No co_await inside a short-circuit expression: GCC evaluates it either way.
    if (!send_body) {
        co_return true;
    }
    co_return co_await send_file_body(c, w);
}

// The answer's file, in chunks; false when it could not be sent whole (the length is already promised).
net::awaitable<bool> Server::Impl::send_file_body(Connection& c, const ResponseWriter& w) {
    if (!c.file_chunk) {
        c.file_chunk = std::make_unique<char[]>(kReadBuffer);
    }
    beast::error_code ec;
    std::uint64_t offset = 0;
    while (offset < w.file_size()) {
        ssize_t n =
            ::pread(w.file(), c.file_chunk.get(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, w.file_size() - offset)),
                    static_cast<off_t>(offset));
        if (n <= 0) {
            co_return false;
        }
        co_await net::async_write(c.socket, net::buffer(c.file_chunk.get(), static_cast<std::size_t>(n)),
                                  net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            co_return false;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    co_return true;
}

// Sends a last answer (none when it is empty) and reads what the client still sends, so closing does not
// reset the connection before the client reads the answer. The drain counts as idle: the idle timeout and a
// shortage of descriptors end it.
net::awaitable<void> Server::Impl::answer_and_drain(Connection& c, const std::string& answer) {
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (!answer.empty()) {
        co_await net::async_write(c.socket, net::buffer(answer), token);
    }
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    // A client that stalled sends nothing more to wait for.
    if (c.timed_out) {
        co_return;
    }
    auto entry = enlist_idle(c);
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < kHeaderLimit) {
        std::size_t n = co_await c.socket.async_read_some(net::buffer(sink), token);
        if (ec) {
            break;
        }
        drained += n;
    }
    delist_idle(entry);
}

net::awaitable<void> Server::Impl::session(tcp::socket socket, net::io_context& loop) {
    Connection c(std::move(socket), loop);
    beast::error_code ec;
    if (auto ep = c.socket.remote_endpoint(ec); !ec) {
        c.remote = endpoint_text(ep);
    }
    ResponseWriter w;
    std::optional<std::string> refusal;
    // A body was left on the connection, which is closing.
    bool body_left = false;

    while (co_await wait_for_request(c)) {
        std::optional<RequestParser> parser;
        parser.emplace();
        if (co_await read_head(c, *parser, refusal) != Head::ok) {
            break;
        }
        bool keep_alive = parser->keep_alive();
        const unsigned version = parser->version;
        Request r;
        r.method = std::move(parser->method);
        r.target = std::move(parser->target);
        r.version = version;
        r.remote_addr = c.remote;
        r.headers = Headers(std::move(parser->fields));
        if (!set_target(r)) {
            refusal = plain_answer(400);
            break;
        }
        r.host = std::string(r.headers.get("Host"));
        if (!parser->is_done()) {
            r.set_body_source([this, &c, p = &*parser](Spool& out) { return read_body(c, *p, out); });
        }
        const bool head_only = r.method == "HEAD";
        const auto started = std::chrono::steady_clock::now();
        w.reset();
        c.early = false;
        c.sent_early = 0;
        try {
            co_await run_handler(c, *parser, w, r,
                                 [&] { send_early(c, w, r, *parser, version, keep_alive, head_only); });
        } catch (const std::exception& e) {
            logging::Print("http: panic serving " + c.remote + ": " + e.what());
            refusal = plain_answer(500);
        } catch (...) {
            logging::Print("http: panic serving " + c.remote + ": unknown exception");
            refusal = plain_answer(500);
        }
        if (c.body_refusal != 0) {
            refusal = plain_answer(c.body_refusal);
        }
        if (refusal) {
            break;
        }
        if (c.early) {
            // Nothing of a body is left to drop: the worker sent only then.
            keep_alive = c.early_keep_alive;
        } else {
            if (has_token(w.sent_header().get("Connection"), "close")) {
                keep_alive = false;
            }
            const bool dropped = co_await drop_unread_body(c, *parser, r);
            if (!dropped) {
                keep_alive = false;
                body_left = true;
            }
        }
        parser.reset();
        const bool sent = co_await write_answer(c, w, version, keep_alive, head_only);
        if (options.on_answer) {
            options.on_answer(r, w, std::chrono::steady_clock::now() - started);
        }
        c.kept_through_drain = options.keep_through_drain && options.keep_through_drain(r);
        if (!sent || !keep_alive) {
            break;
        }
        w.reset();
        c.file_chunk.reset();
        if (c.buffer.capacity() > kKeepBuffer) {
            c.buffer.shrink_to_fit();
        }
    }

    if (refusal) {
        co_await answer_and_drain(c, *refusal);
    } else if (body_left) {
        // What the client still sends of the body is read and dropped for a while, for the same reason.
        co_await answer_and_drain(c, std::string());
    } else {
        c.socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    c.socket.close(ec);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
    return_large_buffers();
}

Server::~Server() {
    stop();
}

Result<void> Server::listen(const std::string& addr) {
    raise_open_file_limit();
    impl_->addr = addr;
    const std::string prefix = "listen tcp " + addr + ": ";
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return base::Fail(prefix + "missing port in address");
    }
    std::string host = addr.substr(0, colon);
    std::string port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned long port = 0;
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(port_text)) > 65535) {
        return base::Fail(prefix + "address " + port_text + ": invalid port");
    }
    beast::error_code ec;
    net::ip::address ip;
    if (host.empty()) {
        ip = net::ip::address_v4::any();
    } else if (host == "localhost") {
        ip = net::ip::address_v4::loopback();
    } else {
        ip = net::ip::make_address(host, ec);
        if (ec) {
            return base::Fail(prefix + "lookup " + host + ": no such host");
        }
    }
    tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
        return base::Fail(prefix + "socket: " + base::lower(ec.message()));
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) {
        a.close();
        return base::Fail(prefix + "bind: " + base::lower(ec.message()));
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close();
        return base::Fail(prefix + "listen: " + base::lower(ec.message()));
    }
    impl_->bound_port = a.local_endpoint().port();
    return {};
}

std::uint16_t Server::port() const {
    return impl_->bound_port;
}

std::string Server::serve(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    if (!impl_->launch(threads)) {
        return {};
    }
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) {
        extra.emplace_back([this, i] { impl_->loops[i]->run(); });
    }
    impl_->loops.front()->run();
    for (auto& t : extra) {
        t.join();
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->failure;
}

void Server::start(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    if (!impl_->launch(threads)) {
        return;
    }
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this, i] { impl_->loops[i]->run(); });
    }
}

void Server::stop() {
    impl_->halt(std::chrono::steady_clock::time_point::max());
}

bool Server::Impl::halt(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(run_mutex);
        if (stopped.exchange(true)) {
            return true;
        }
    }
    // A loop stopped before its thread runs it returns at once.
    stop_loops();
    for (auto& t : threads) {
        t.join();
    }
    threads.clear();
    // Handlers still running on workers finish (one waiting for a body gives up) before their requests go.
    const bool ended = workers.join_until(deadline);
    beast::error_code ec;
    acceptor.close(ec);
    return ended;
}

void Server::Impl::end_session() {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    if (--sessions == 0) {
        sessions_ended.notify_all();
    }
}

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    Impl& s = *impl_;
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(s.run_mutex);
        launched = !s.keep_running.empty();
    }
    // Not serving yet (the signal came as the server started): a serve that begins now returns at once.
    if (!launched) {
        stop();
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(s.idle_mutex);
        s.draining = true;
    }
    // The acceptor belongs to the thread of the first loop; once it is closed, new connections are refused.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> acceptor_closed = closed->get_future();
    net::post(*s.loops.front(), [&s, closed] {
        s.close_listener();
        closed->set_value();
    });
    acceptor_closed.wait_until(deadline);
    s.shut_idle(SIZE_MAX, std::chrono::steady_clock::time_point::max());
    {
        std::unique_lock<std::mutex> lock(s.sessions_mutex);
        s.sessions_ended.wait_until(lock, deadline, [&s] { return s.sessions == 0; });
    }
    // A handler waiting for the rest of a body gives up within 100 ms of the stop; a second lets it.
    return s.halt(std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(1));
}

ServerStats Server::stats() const {
    Impl& s = *impl_;
    ServerStats out;
    // Two reads a moment apart: the queue, which only requests already counted in flight enter, is kept
    // within them.
    out.queued = s.workers.queued();
    out.in_flight = s.waiting;
    out.queued = std::min(out.queued, out.in_flight);
    out.capacity = s.options.workers + s.options.queue;
    std::lock_guard<std::mutex> lock(s.idle_mutex);
    out.draining = s.draining;
    return out;
}

std::string ListenAndServe(const std::string& addr, Handler handler, unsigned threads,
                           const std::function<void()>& on_listening, ServerOptions options) {
    Server server(std::move(handler), options);
    if (auto listening = server.listen(addr); !listening) {
        return listening.error();
    }
    if (on_listening) {
        on_listening();
    }
    std::string failure = server.serve(threads);
    return failure.empty() ? "http: Server closed" : failure;
}

}  // namespace web
