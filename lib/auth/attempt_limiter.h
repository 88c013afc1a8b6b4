#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

// Counts the attempts of each key (an account, a client address) in a fixed window that opens at the key's
// first counted attempt; once a key has used up its attempts, it is refused until its window ends. Keys are
// kept as keyed digests, so a long key costs no more memory than a short one and no one can aim keys at one
// hash bucket. Safe to call from any number of threads.
class AttemptLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Attempts a key may make in one window; 0 turns the limiter off.
        unsigned attempts = 0;
        // 0 turns the limiter off.
        std::chrono::seconds window{0};
        // Most keys held at once: past it the key whose window opened first is forgotten.
        std::size_t capacity = 65536;
    };

    // Refused: seconds until the key's window ends (at least 1); allowed: the attempt is counted.
    struct Admission {
        bool allowed = true;
        std::chrono::seconds retry_after{0};
    };

    explicit AttemptLimiter(Limits limits);

    bool enabled() const { return limits_.attempts > 0 && limits_.window.count() > 0; }

    // Counts an attempt of the key, or refuses it when the key has none left in its window.
    Admission admit(std::string_view key, Clock::time_point now);
    // Takes one counted attempt of the key back (it succeeded, or another limit refused it).
    void forgive(std::string_view key);
    // Forgets the key's attempts.
    void clear(std::string_view key);
    // Keys held now (those whose window ended included until the next admit drops them).
    std::size_t size() const;

  private:
    struct Entry {
        unsigned attempts = 0;
        Clock::time_point opened;
        std::list<std::string>::iterator order;
    };
    struct DigestHash {
        std::size_t operator()(const std::string& digest) const;
    };

    std::string digest(std::string_view key) const;
    void drop_expired(Clock::time_point now);
    void erase(std::unordered_map<std::string, Entry, DigestHash>::iterator it);

    const Limits limits_;
    std::string salt_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry, DigestHash> entries_;
    // The held keys, the one whose window opened first in front: windows are all as long, so this is also
    // the order in which they end.
    std::list<std::string> order_;
};

}  // namespace auth
