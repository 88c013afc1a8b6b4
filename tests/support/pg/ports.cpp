#include "pg/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <thread>

namespace testpg {
namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// One connection attempt that gives up after the wait, so a full accept queue cannot hold the caller.
bool Accepts(int port, std::chrono::milliseconds wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in addr = Loopback(port);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return connected;
}

// True when a listener could take the port on every address, as the server does.
bool Bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr = Loopback(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

int FreeLocalPort() {
    // The kernel gives ports of its ephemeral range to every outgoing connection (to the database, say), and
    // one of those may take a port between this check and the server's bind. Below that range only another
    // listener can, so a random free port is drawn from there.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr int kFirst = 10000;
    if (low > kFirst) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> in_range(kFirst, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = in_range(pick);
            if (Bindable(port)) {
                return port;
            }
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::optional<std::string> WaitUntilAccepting(int port, std::chrono::milliseconds timeout,
                                              const std::function<bool()>& alive) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (Accepts(port, std::clamp(left, 1ms, 500ms))) {
            return std::nullopt;
        }
        if (alive && !alive()) {
            return "the process ended before it accepted connections on port " + std::to_string(port);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return "nothing accepted connections on port " + std::to_string(port) + " within " +
                   std::to_string(timeout.count()) + " ms";
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace testpg
