#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testhttp {

// A client socket on 127.0.0.1:port that the test drives byte by byte.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int error() const { return error_; }

    bool Send(const std::string& bytes);

    // What arrives until the text has (true), the server closes the connection or the time runs out.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout);

    // Whether the server closed the connection within the time, reading what it sent before.
    bool ClosedWithin(std::chrono::milliseconds timeout);

    const std::string& received() const { return received_; }

  private:
    using Clock = std::chrono::steady_clock;

    // One read; false at the end of the stream, on an error or at the deadline.
    bool ReadSome(Clock::time_point deadline);

    int fd_;
    bool connected_ = false;
    int error_ = 0;
    bool closed_ = false;
    std::string received_;
};

}  // namespace testhttp
