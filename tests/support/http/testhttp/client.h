#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 0;      // 0 when the exchange failed
    HeaderList headers;  // in the order received; several Set-Cookie stay separate
    std::string body;
    std::string error;  // transport or parse failure, empty on success

    // The first value of the header (names compared without case), "" when absent.
    std::string header(std::string_view name) const;
    std::vector<std::string> header_values(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// A keep-alive connection to 127.0.0.1:port for several requests in a row.
class Connection {
  public:
    explicit Connection(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Empty when connected.
    const std::string& error() const;
    // Sends one request (Host and, for a body, Content-Length are added unless given) and reads the answer.
    Response request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                     const std::string& body = {});
    // True while the server has not closed the connection.
    bool is_open() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const HeaderList& headers = {}, const std::string& body = {});

struct RawOptions {
    // Shut down the sending side after the bytes, so the server sees the end of the stream.
    bool half_close = true;
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000);
};

// Sends the bytes as they are and returns everything the server sends until it closes (or the timeout).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, RawOptions options = {});

// A multipart/form-data body. A part with a filename is a file part.
struct Part {
    std::string name;
    std::string value;
    std::string filename;
    std::string content_type;
};
std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts);
// "a=1&b=x+y", names and values query-escaped.
std::string form_encode(const HeaderList& fields);

}  // namespace testhttp
