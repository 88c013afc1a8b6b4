#pragma once

#include <string>

#include "base/result.h"

namespace auth {

// What went wrong, in words fit for a log line; never carries a password or a key.
struct Error {
    std::string message;
};

template <class T>
using Result = base::Result<T, Error>;

}  // namespace auth
