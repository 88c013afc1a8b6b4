#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

// A base-10 integer with an optional sign and leading zeros that fits in 64 bits ("03" and "+3" are 3);
// nothing else may come before or after it.
std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace utils
