#pragma once

#include <string>
#include <string_view>

namespace config {

// Process environment access, serialized by one lock so run-time .env reloads and reads from other threads
// never race.

// The variable's value, or "" when it is unset.
std::string Get(std::string_view key);

// Sets the variable only when it is unset; returns whether it was set by this call.
bool SetIfAbsent(std::string_view key, std::string_view value);

}  // namespace config
