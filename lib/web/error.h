#pragma once

#include <string>

#include "base/result.h"

namespace web {

// A failure of this module is its message text: answers and log lines print it as it is.
template <class T>
using Result = base::Result<T, std::string>;

}  // namespace web
