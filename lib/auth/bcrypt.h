#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/error.h"

namespace auth {

// The longest password bcrypt can tell apart from its prefixes; longer ones are refused when hashing.
inline constexpr std::size_t kBcryptMaxPassword = 72;
inline constexpr int kBcryptCost = 10;

// Hashing and comparing run at most one per core at a time across the process, queued first come, first
// served.

struct BcryptGateStats {
    std::uint64_t waiting = 0;  // hashes and comparisons waiting for their turn
    std::uint64_t running = 0;
};
BcryptGateStats bcrypt_gate_stats();

// The hash, "$2a$10$" + 22 salt characters + 31 hash characters, with a fresh salt of 16 bytes from the
// system's random source. Fails for passwords over 72 bytes, for passwords holding a NUL byte (the key
// would be cut there), and when the random source fails.
Result<std::string> bcrypt_hash(std::string_view password);

enum class BcryptMatch { match, mismatch, invalid_hash };

// Checks a password against a stored hash of version 2a, 2b or 2y at the cost the hash names (4..31). The
// recomputed hash is compared in constant time.
BcryptMatch bcrypt_compare(std::string_view hash, std::string_view password);

// A valid cost-10 hash of a throwaway password, public by design. A login for an unknown e-mail address
// compares against it so that it takes as long as a wrong password for a known one.
inline constexpr std::string_view kBcryptDummyHash =
    "$2a$10$Q6iSKi4W3dOrR87ri2jyOeBQO6QhatDDabjXWbM30h1BMK3CCwu8W";

// Spends one comparison against kBcryptDummyHash; the result is meaningless and not returned.
void bcrypt_spend_dummy_compare(std::string_view password);

}  // namespace auth
