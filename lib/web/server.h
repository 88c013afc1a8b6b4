#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace web {

// Sizes of a server. Zero picks the default.
struct ServerOptions {
    // Threads that handlers waiting on the database or bcrypt run on, started as needed; default 512.
    unsigned workers = 0;
    // Requests that may wait for a worker; past it they are answered 503 with Retry-After. Default 1024.
    std::size_t queue = 0;
    // Keep-alive connections idle for longer are closed; zero keeps them open.
    std::chrono::seconds idle_timeout{120};
    // In-memory body bytes of all requests together (see Spool); default 256 MiB.
    std::size_t body_memory = 0;
    // A request head must arrive whole this long after its first byte; zero waits for ever.
    std::chrono::seconds head_timeout{30};
    // A body being read is cut when no byte of it arrives for this long; zero waits for ever.
    std::chrono::seconds body_timeout{30};
    // Runs on the connection's I/O thread once an answer that the handler made has been sent (or its sending
    // failed), with the time from the whole head's arrival to the answer's end. Keep it cheap.
    std::function<void(const Request&, const ResponseWriter&, std::chrono::steady_clock::duration)> on_answer;
    // A connection idle after a request that it answers true for is not closed by the drain: a load balancer
    // polling on it hears the drain from its next answer, which should then close the connection.
    std::function<bool(const Request&)> keep_through_drain;
};

// What a server is doing now, for health checks and metrics.
struct ServerStats {
    std::size_t in_flight = 0;  // requests handed to the worker pool, running or waiting for a worker
    std::size_t queued = 0;     // of those, waiting for a worker
    std::size_t capacity = 0;   // in_flight at which a request is answered 503 (workers + queue)
    bool draining = false;      // shutdown has begun
};

// An HTTP/1.1 server: one I/O context run by a fixed number of threads, each connection a coroutine. The I/O
// threads never wait: handlers run on them, and a handler that waits (see OnWorkers) is moved to the worker
// pool, so a flood of sign-ins or one locked table costs their own requests only, not the static files.
//
// A request body stays on the connection until it is needed. A handler that stays on the I/O thread (static
// files, refusals) never waits for it; before a handler moves to the worker pool, the connection's coroutine
// reads the whole body, or its first 10 MiB (the spool's in-memory share) when it is larger, so a client that
// states a body and sends none holds no worker. A handler that reads a larger body reads the rest on its
// worker. One left unread is discarded after the answer up to 256 KiB, past that the connection closes; a
// body nobody reads is therefore never stored past its first share.
//
// Deadlines on what a client sends: a request head must arrive whole within the head timeout of its first
// byte (the wait for that byte is the idle timeout's), and a body being read is cut when no byte of it
// arrives for the body timeout, wherever it is read. Either answers 408 and closes the connection, so a
// stalled or half-sent request costs its connection for a bounded time, and a slow but steady upload still
// goes through.
//
// Limits deliberately absent: no timeout on an answer being sent (a slow link gets served, and a client that
// stops reading costs one coroutine and its buffers, no thread), and no body size limit (bodies past the
// memory budget go to unlinked temporary files). What bounds a crowd of clients is the descriptors: listen
// raises the soft descriptor limit to the hard one, idle keep-alive connections are closed after the idle
// timeout, and the oldest idle ones first whenever accept runs out of descriptors.
class Server {
  public:
    explicit Server(Handler handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on "host:port" (an empty host means all interfaces, port 0 an ephemeral one). The
    // error text reads like "listen tcp 0.0.0.0:8080: bind: address already in use".
    Result<void> listen(const std::string& addr);
    // The bound port, once listening.
    std::uint16_t port() const;

    // Serves on the calling thread plus threads - 1 others until stop() or a failure of the listener.
    // Returns the failure's text, or "" after stop().
    std::string serve(unsigned threads);
    // Serves on threads background threads; stop() or the destructor ends them.
    void start(unsigned threads);
    void stop();
    // Stops gracefully: refuses new connections, closes idle keep-alive connections (and each other one once
    // its answer is sent), and waits for the requests in flight until the deadline; then stops as stop()
    // does, abandoning the connections still open. False when handlers were still running on workers at the
    // deadline: they go on, and destroying the server waits for them.
    bool shutdown(std::chrono::steady_clock::time_point deadline);
    ServerStats stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs the handler on the server's worker pool instead of the I/O thread that read the request (at once where
// there is no server, as in tests that call handlers directly). Wrap every handler that may wait.
Handler OnWorkers(Handler handler);

// Listens on addr and serves until the listener fails; returns the failure's text. on_listening runs once the
// socket accepts connections, before the first connection is served.
std::string ListenAndServe(const std::string& addr, Handler handler, unsigned threads,
                           const std::function<void()>& on_listening = {}, ServerOptions options = {});

}  // namespace web
