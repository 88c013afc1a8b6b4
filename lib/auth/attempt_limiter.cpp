/*
 * Limits how often a key may try within a window, holding one entry per key under its salted
 * SHA-256 digest. Admitting first drops ended windows, then counts the attempt, refuses it or
 * opens a new window. The map finds an entry by digest and the list keeps the digests in opening
 * order, so both must hold the same keys. One mutex covers the two; digests are computed before it
 * is taken, which keeps hashing out of the locked part.
 */
#include "auth/attempt_limiter.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace auth {

AttemptLimiter::AttemptLimiter(Limits limits) : limits_(limits), salt_(32, '\0') {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt_.data()), static_cast<int>(salt_.size())) != 1) {
        throw std::runtime_error("attempt limiter: the random source failed");
    }
}

// SHA-256 output is already evenly spread, so its first bytes serve as the hash value.
std::size_t AttemptLimiter::DigestHash::operator()(const std::string& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), std::min(sizeof value, digest.size()));
    return value;
}

std::string AttemptLimiter::digest(std::string_view key) const {
    std::string salted = salt_;
    salted.append(key);
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The list node goes first, because its iterator lives in the map entry that the second step
// destroys.
void AttemptLimiter::erase(std::unordered_map<std::string, Entry, DigestHash>::iterator it) {
    order_.erase(it->second.order);
    entries_.erase(it);
}

// Stops at the first window still open. With a 60 s window, an entry opened at 0 s stays at 59 s
// and goes at 60 s.
void AttemptLimiter::drop_expired(Clock::time_point now) {
    while (!order_.empty()) {
        auto it = entries_.find(order_.front());
        if (now - it->second.opened < limits_.window) {
            return;
        }
        erase(it);
    }
}

AttemptLimiter::Admission AttemptLimiter::admit(std::string_view key, Clock::time_point now) {
    if (!enabled()) {
        return {};
    }
    std::string id = digest(key);
    std::lock_guard lock(mu_);
    drop_expired(now);
    if (auto it = entries_.find(id); it != entries_.end()) {
        Entry& entry = it->second;
        if (entry.attempts < limits_.attempts) {
            ++entry.attempts;
            return {};
        }
        // Rounded up so that a caller who waits as told does not come back early: 1.2 s left gives
        // 2.
        const auto left = entry.opened + limits_.window - now;
        auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
        return {false, std::max(seconds, std::chrono::seconds(1))};
    }
    // With no room for any key the attempt passes uncounted; going on would read the front of an
    // empty list.
    if (limits_.capacity == 0) {
        return {};
    }
    if (entries_.size() >= limits_.capacity) {
        erase(entries_.find(order_.front()));
    }
    // The list copies id before the map takes it by move, and prev(end) is the node just added.
    order_.push_back(id);
    entries_.emplace(std::move(id), Entry{1, now, std::prev(order_.end())});
    return {};
}

void AttemptLimiter::forgive(std::string_view key) {
    if (!enabled()) {
        return;
    }
    const std::string id = digest(key);
    std::lock_guard lock(mu_);
    // A held entry has at least one attempt, so the unsigned count cannot wrap. Taking back the
    // last one removes the entry, and the key's next attempt opens a new window.
    if (auto it = entries_.find(id); it != entries_.end() && --it->second.attempts == 0) {
        erase(it);
    }
}

void AttemptLimiter::clear(std::string_view key) {
    if (!enabled()) {
        return;
    }
    const std::string id = digest(key);
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        erase(it);
    }
}

std::size_t AttemptLimiter::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace auth
