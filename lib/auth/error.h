#pragma once

#include <string>

namespace auth {

// What went wrong, in words fit for a log line; never carries a password or a key.
struct Error {
    std::string message;
};

}  // namespace auth
