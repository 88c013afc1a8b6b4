#include "web/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "log/logger.h"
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
    Err body_error;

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

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        if (length) {
            store(body.expect(*length), ec);
        }
    }

    std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
        store(body.append(sv(data)), ec);
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
        store(body.append(sv(data)), ec);
        return data.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    std::size_t head_bytes_ = 0;

    void store(Err e, beast::error_code& ec) {
        if (e) {
            body_error = std::move(e);
            ec = beast::errc::make_error_code(beast::errc::io_error);
        }
    }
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

}  // namespace

struct Server::Impl {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    Handler handler;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::string addr;
    std::uint16_t bound_port = 0;
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};

    net::awaitable<void> accept_loop();
    net::awaitable<void> session(tcp::socket socket);
    void fail(std::string text);
};

void Server::Impl::fail(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::move(text);
    }
    ioc.stop();
}

net::awaitable<void> Server::Impl::accept_loop() {
    beast::error_code ec;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            if (ec == net::error::operation_aborted || stopped) {
                co_return;
            }
            if (!transient_accept_error(ec)) {
                fail("accept tcp " + addr + ": " + base::lower(ec.message()));
                co_return;
            }
            // Out of descriptors or similar: wait a little and try again.
            net::steady_timer timer(acceptor.get_executor(), backoff);
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        socket.set_option(tcp::no_delay(true), ec);
        net::co_spawn(acceptor.get_executor(), session(std::move(socket)), net::detached);
    }
}

net::awaitable<void> Server::Impl::session(tcp::socket socket) {
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    std::string remote;
    if (auto ep = socket.remote_endpoint(ec); !ec) {
        remote = endpoint_text(ep);
    }
    beast::flat_buffer buffer;
    ResponseWriter w;
    std::string head;
    std::optional<std::string> error_answer;
    std::unique_ptr<char[]> file_chunk;

    for (;;) {
        std::optional<RequestParser> parser;
        parser.emplace();
        co_await http::async_read_header(socket, buffer, *parser, token);
        if (ec) {
            if (ec == http::error::header_limit) {
                error_answer = plain_answer(431);
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                error_answer = plain_answer(400);
            }
            break;
        }
        if (!head_acceptable(parser->version, parser->fields)) {
            error_answer = plain_answer(400);
            break;
        }
        std::string_view expect = sv(parser->fields[http::field::expect]);
        if (!expect.empty()) {
            if (parser->version < 11 || !base::iequals(expect, "100-continue")) {
                error_answer = plain_answer(417);
                break;
            }
            if (!parser->is_done()) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await net::async_write(socket, net::buffer(kContinue.data(), kContinue.size()), token);
                if (ec) {
                    break;
                }
            }
        }
        if (!parser->is_done()) {
            if (buffer.capacity() < kReadBuffer) {
                buffer.reserve(kReadBuffer);
            }
            co_await http::async_read(socket, buffer, *parser, token);
            if (ec) {
                if (parser->body_error) {
                    logging::Print("http: reading request body: " + *parser->body_error);
                    error_answer = plain_answer(500);
                } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
                    error_answer = plain_answer(400);
                }
                break;
            }
        }

        bool keep_alive = parser->keep_alive();
        const unsigned version = parser->version;
        bool head_only = false;
        {
            Request r;
            r.method = std::move(parser->method);
            r.target = std::move(parser->target);
            r.version = version;
            r.remote_addr = remote;
            r.headers = Headers(std::move(parser->fields));
            if (!set_target(r)) {
                error_answer = plain_answer(400);
                break;
            }
            r.host = std::string(r.headers.get("Host"));
            if (parser->body.size() > 0) {
                r.set_body(std::move(parser->body));
            }
            parser.reset();
            head_only = r.method == "HEAD";
            w.reset();
            try {
                handler(w, r);
            } catch (const std::exception& e) {
                logging::Print("http: panic serving " + remote + ": " + e.what());
                error_answer = plain_answer(500);
                break;
            } catch (...) {
                logging::Print("http: panic serving " + remote + ": unknown exception");
                error_answer = plain_answer(500);
                break;
            }
        }
        if (has_token(w.sent_header().get("Connection"), "close")) {
            keep_alive = false;
        }
        const int status = w.status() == 0 ? 200 : w.status();
        build_head(head, w, version, keep_alive, head_only);
        const bool send_body = !head_only && body_allowed(status);
        if (send_body && w.file() < 0) {
            std::array<net::const_buffer, 2> parts = {net::buffer(head), net::buffer(w.body())};
            co_await net::async_write(socket, parts, token);
        } else {
            co_await net::async_write(socket, net::buffer(head), token);
            if (!ec && send_body) {
                if (!file_chunk) {
                    file_chunk = std::make_unique<char[]>(kReadBuffer);
                }
                std::uint64_t offset = 0;
                while (!ec && offset < w.file_size()) {
                    ssize_t n = ::pread(w.file(), file_chunk.get(),
                                        static_cast<std::size_t>(
                                            std::min<std::uint64_t>(kReadBuffer, w.file_size() - offset)),
                                        static_cast<off_t>(offset));
                    if (n <= 0) {
                        // The file shrank or failed under us; the length is already promised.
                        keep_alive = false;
                        break;
                    }
                    co_await net::async_write(
                        socket, net::buffer(file_chunk.get(), static_cast<std::size_t>(n)), token);
                    offset += static_cast<std::uint64_t>(n);
                }
                if (offset < w.file_size()) {
                    keep_alive = false;
                }
            }
        }
        if (ec || !keep_alive) {
            break;
        }
        w.reset();
        file_chunk.reset();
        if (buffer.capacity() > kKeepBuffer) {
            buffer.shrink_to_fit();
        }
    }

    if (error_answer) {
        co_await net::async_write(socket, net::buffer(*error_answer), token);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Read what the client still sends, so closing does not reset the connection before it reads the
        // answer.
        std::array<char, 4096> sink{};
        std::size_t drained = 0;
        while (drained < kHeaderLimit) {
            std::size_t n = co_await socket.async_read_some(net::buffer(sink), token);
            if (ec) {
                break;
            }
            drained += n;
        }
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    socket.close(ec);
}

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() {
    stop();
}

Err Server::listen(const std::string& addr) {
    raise_open_file_limit();
    impl_->addr = addr;
    const std::string prefix = "listen tcp " + addr + ": ";
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return prefix + "missing port in address";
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
        return prefix + "address " + port_text + ": invalid port";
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
            return prefix + "lookup " + host + ": no such host";
        }
    }
    tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
        return prefix + "socket: " + base::lower(ec.message());
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) {
        a.close();
        return prefix + "bind: " + base::lower(ec.message());
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close();
        return prefix + "listen: " + base::lower(ec.message());
    }
    impl_->bound_port = a.local_endpoint().port();
    return std::nullopt;
}

std::uint16_t Server::port() const {
    return impl_->bound_port;
}

std::string Server::serve(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) {
        extra.emplace_back([this] { impl_->ioc.run(); });
    }
    impl_->ioc.run();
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
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] { impl_->ioc.run(); });
    }
}

void Server::stop() {
    if (impl_->stopped.exchange(true)) {
        return;
    }
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
        t.join();
    }
    impl_->threads.clear();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::string ListenAndServe(const std::string& addr, Handler handler, unsigned threads,
                           const std::function<void()>& on_listening) {
    Server server(std::move(handler));
    if (Err e = server.listen(addr)) {
        return *e;
    }
    if (on_listening) {
        on_listening();
    }
    std::string failure = server.serve(threads);
    return failure.empty() ? "http: Server closed" : failure;
}

}  // namespace web
