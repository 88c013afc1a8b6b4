/*
 * Reads and sets environment variables, with one function-local mutex held across each getenv and
 * setenv.
 */
#include "config/env.h"

#include <cstdlib>
#include <mutex>

namespace config {
namespace {

std::mutex& EnvLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string Get(std::string_view key) {
    std::string name(key);
    std::lock_guard<std::mutex> guard(EnvLock());
    const char* value = std::getenv(name.c_str());
    // Copied while the lock is held, because a later setenv can invalidate the pointer getenv
    // returned.
    return value ? std::string(value) : std::string();
}

bool SetIfAbsent(std::string_view key, std::string_view value) {
    std::string name(key);
    std::string text(value);
    std::lock_guard<std::mutex> guard(EnvLock());
    if (std::getenv(name.c_str()) != nullptr) {
        return false;
    }
    return ::setenv(name.c_str(), text.c_str(), 0) == 0;
}

}  // namespace config
