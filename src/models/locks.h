#pragma once

// Transaction-scoped advisory locks: pg_advisory_xact_lock(kind, key). Each purpose has its own kind, so
// locks of different purposes never meet. A transaction that takes locks of several kinds takes them in
// ascending kind order, so no two transactions wait on each other in a cycle. Add new purposes with a new
// number.

#include <cstdint>

namespace models {

enum class LockKind : std::int32_t {
    Address = 1,        // an address that is being given an appointment
    VolunteerSlot = 2,  // a volunteer whose appointment slots are being filled
    PollAddress = 3,    // an address whose poll row is being looked up or made
    TeamMember = 12,    // a volunteer being added to a team
};

// The lock statement; $1 is the kind, $2 the key.
inline constexpr const char* kAdvisoryXactLock = "SELECT pg_advisory_xact_lock($1, $2)";

// The 32-bit key of an id: ids that fit in 32 bits are their own key; larger ones fold onto a key that they
// may share with others, which only serializes more than needed.
inline std::int32_t LockKey(std::int64_t id) {
    if (id >= INT32_MIN && id <= INT32_MAX) {
        return static_cast<std::int32_t>(id);
    }
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) ^ (static_cast<std::uint64_t>(id) >> 32)));
}

}  // namespace models
