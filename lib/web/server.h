#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace web {

// An HTTP/1.1 server: one I/O context run by a fixed number of threads, each connection a coroutine, the
// handler called on the I/O thread that read the request.
class Server {
  public:
    explicit Server(Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on "host:port" (an empty host means all interfaces, port 0 an ephemeral one). The
    // error text reads like "listen tcp 0.0.0.0:8080: bind: address already in use".
    Err listen(const std::string& addr);
    // The bound port, once listening.
    std::uint16_t port() const;

    // Serves on the calling thread plus threads - 1 others until stop() or a failure of the listener.
    // Returns the failure's text, or "" after stop().
    std::string serve(unsigned threads);
    // Serves on threads background threads; stop() or the destructor ends them.
    void start(unsigned threads);
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Listens on addr and serves until the listener fails; returns the failure's text. on_listening runs once the
// socket accepts connections, before the first connection is served.
std::string ListenAndServe(const std::string& addr, Handler handler, unsigned threads,
                           const std::function<void()>& on_listening = {});

}  // namespace web
