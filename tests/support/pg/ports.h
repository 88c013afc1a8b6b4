#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testpg {

// A TCP port that nothing listened on a moment ago, below the kernel's range for outgoing connections so
// that none of those can take it before the caller binds it (0 when none could be found).
int FreeLocalPort();

// Waits until 127.0.0.1:port accepts a TCP connection: nullopt then, else why not (the time ran out, or
// alive(), checked between attempts, said the process that should listen has gone). A server may announce
// itself before its listener opens, so a test connects only after this.
std::optional<std::string> WaitUntilAccepting(int port, std::chrono::milliseconds timeout,
                                              const std::function<bool()>& alive = nullptr);

}  // namespace testpg
