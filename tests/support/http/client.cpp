/*
 * Runs HTTP/1.1 exchanges over loopback TCP, driving asynchronous Asio operations one at a time
 * under a deadline so that callers see plain blocking calls. A Connection connects in its
 * constructor; each request then writes a hand-built head and the body and lets Beast parse the
 * answer. Transport and parse failures come back as text in the Response, and a connection that
 * failed or that the server is closing refuses further requests. The raw exchange skips the parser
 * and returns the bytes received, while the two encoders build bodies for callers to send.
 */
#include "testhttp/client.h"

#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace testhttp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is defined only for unsigned char values and EOF, so a char that may be negative
        // is cast first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            return true;
        }
    }
    return false;
}

// Runs one asynchronous operation to completion or until the deadline; on timeout the socket's operations are
// cancelled and the error is "timeout".
template <typename Start>
beast::error_code run_with_deadline(net::io_context& ioc, tcp::socket& socket,
                                    std::chrono::milliseconds timeout, Start&& start) {
    // Stays empty until the handler runs, which is how a timeout is told from a completed
    // operation, even one that completed with an error.
    std::optional<beast::error_code> result;
    // A context that ran out of work in an earlier call stays stopped, and run_for would return at
    // once without this.
    ioc.restart();
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc.run_for(timeout);
    if (!result) {
        beast::error_code ignored;
        // Cancelling only queues the handler with an aborted error. The second run lets it finish
        // before this frame goes, because it holds a reference to result and the operation may
        // still point at the caller's buffers.
        socket.cancel(ignored);
        ioc.restart();
        ioc.run();
        return net::error::timed_out;
    }
    return *result;
}

}  // namespace

std::string Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            return v;
        }
    }
    return {};
}

std::vector<std::string> Response::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            out.push_back(v);
        }
    }
    return out;
}

bool Response::has_header(std::string_view name) const {
    // The qualified name is needed: inside the class the member has_header hides the free function
    // of the same name.
    return testhttp::has_header(headers, name);
}

// The state that lasts from one request to the next. ioc is declared before socket because the
// socket is built on it and must be destroyed first. buffer keeps bytes read past the end of one
// response for the next parse. error is set only by a failed connect; later failures are reported
// in the Response alone.
struct Connection::Impl {
    net::io_context ioc;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;
    std::chrono::milliseconds timeout;
    std::string error;
    bool open = false;
};

Connection::Connection(std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->timeout = timeout;
    tcp::endpoint ep(net::ip::address_v4::loopback(), port);
    beast::error_code ec = run_with_deadline(impl_->ioc, impl_->socket, timeout, [&](auto handler) {
        // A connect handler receives only an error code, so this adapter adds a zero byte count to
        // fit the handler that run_with_deadline supplies.
        impl_->socket.async_connect(ep, [handler](beast::error_code e) mutable { handler(e, 0); });
    });
    if (ec) {
        impl_->error = "connect: " + ec.message();
        return;
    }
    impl_->open = true;
}

Connection::~Connection() {
    beast::error_code ec;
    // The error_code overloads keep the destructor from throwing when the socket never connected
    // or the peer has already gone.
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

const std::string& Connection::error() const {
    return impl_->error;
}

bool Connection::is_open() const {
    return impl_->open;
}

Response Connection::request(const std::string& method, const std::string& target, const HeaderList& headers,
                             const std::string& body) {
    Response out;
    if (!impl_->open) {
        // A failed connect is reported again on each request; a connection that was lost later has
        // no stored error and gives the general text.
        out.error = impl_->error.empty() ? "connection closed" : impl_->error;
        return out;
    }
    std::string head = method + " " + target + " HTTP/1.1\r\n";
    if (!has_header(headers, "Host")) {
        head += "Host: 127.0.0.1\r\n";
    }
    for (const auto& [n, v] : headers) {
        head += n + ": " + v + "\r\n";
    }
    // An empty body gets no Content-Length, even for a POST. With a Transfer-Encoding header the
    // body is still written as given, so the caller must pass it already chunked.
    if (!body.empty() && !has_header(headers, "Content-Length") &&
        !has_header(headers, "Transfer-Encoding")) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";
    // These buffers only point at head and body, which is enough because the write has ended, or
    // been cancelled and drained, before either goes out of scope.
    std::array<net::const_buffer, 2> parts = {net::buffer(head), net::buffer(body)};
    beast::error_code ec = run_with_deadline(impl_->ioc, impl_->socket, impl_->timeout, [&](auto handler) {
        net::async_write(impl_->socket, parts, handler);
    });
    if (ec) {
        out.error = "write: " + ec.message();
        impl_->open = false;
        return out;
    }
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default cap on the body size, which would turn a large response into a read
    // error; the header limit becomes 8 << 20 = 8388608 bytes.
    parser.body_limit(boost::none);
    parser.header_limit(8 << 20);
    // An answer to HEAD may carry a Content-Length but no body; without the skip the read would
    // wait for those bytes until the deadline.
    parser.skip(method == "HEAD");
    ec = run_with_deadline(impl_->ioc, impl_->socket, impl_->timeout, [&](auto handler) {
        http::async_read(impl_->socket, impl_->buffer, parser, handler);
    });
    if (ec) {
        out.error = "read: " + ec.message();
        impl_->open = false;
        return out;
    }
    auto& msg = parser.get();
    out.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(msg.body());
    // After such an answer the server ends the connection, so the next request is refused here
    // instead of failing on the socket.
    if (!msg.keep_alive()) {
        impl_->open = false;
    }
    return out;
}

Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const HeaderList& headers, const std::string& body) {
    Connection conn(port);
    return conn.request(method, target, headers, body);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, RawOptions options) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    tcp::endpoint ep(net::ip::address_v4::loopback(), port);
    beast::error_code ec = run_with_deadline(ioc, socket, options.timeout, [&](auto handler) {
        socket.async_connect(ep, [handler](beast::error_code e) mutable { handler(e, 0); });
    });
    if (ec) {
        // A failed connect gives the same empty string as a server that closes without sending
        // anything.
        return {};
    }
    ec = run_with_deadline(ioc, socket, options.timeout,
                           [&](auto handler) { net::async_write(socket, net::buffer(bytes), handler); });
    // The write's error is not checked: a server may answer and close before it has taken all the
    // bytes, and that answer is still read below.
    if (options.half_close) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    std::string received;
    // One deadline covers all the reads together, while the connect and the write each had the
    // full timeout of their own. With 5000 ms the call can therefore last about 15000 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<char, 16384> chunk{};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        std::size_t got = 0;
        ec = run_with_deadline(ioc, socket, left, [&](auto handler) {
            socket.async_read_some(net::buffer(chunk),
                                   [handler, &got](beast::error_code e, std::size_t n) mutable {
                                       // Stored before the handler reports, so the count is right
                                       // on errors too: the end of the stream gives 0, and after a
                                       // timeout the drain has already run this.
                                       got = n;
                                       handler(e, n);
                                   });
        });
        received.append(chunk.data(), got);
        // The end of the stream arrives as an error as well, so this is also the normal way out
        // once the server closes.
        if (ec) {
            break;
        }
    }
    socket.close(ec);
    return received;
}

// Names, filenames and values go in unescaped, so the boundary must not occur in a value, nor a
// quote or line break in a name. Boundary B with a part a=1 gives "--B", the Content-Disposition
// line, an empty line, "1" and the closing "--B--", each ended by CRLF.
std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            out += "; filename=\"" + p.filename + "\"";
        }
        out += "\r\n";
        if (!p.content_type.empty()) {
            out += "Content-Type: " + p.content_type + "\r\n";
        }
        out += "\r\n";
        out += p.value;
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: é, the bytes C3 A9, turns into
// %C3%A9.
std::string form_encode(const HeaderList& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto escape = [&](const std::string& s) {
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out.push_back(ch);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                // The high four bits pick the first digit and the low four the second: '/' is
                // 0x2F, giving 2 and 15, so "%2F".
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
    };
    for (const auto& [name, value] : fields) {
        // A non-empty out means a pair came before, since each pair adds at least its '=' even
        // when name and value are empty.
        if (!out.empty()) {
            out.push_back('&');
        }
        escape(name);
        out.push_back('=');
        escape(value);
    }
    return out;
}

}  // namespace testhttp
