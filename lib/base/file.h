#pragma once

#include <string>

#include "base/result.h"

namespace base {

// Reads from fd to its end; the errno of the read that failed.
Result<std::string, int> read_all(int fd);

// The whole file, or "open PATH: reason" / "read PATH: reason" with the reason as errno_text words it.
Result<std::string, std::string> read_file(const std::string& path);

}  // namespace base
