#pragma once

// What one appointment's assignment checks, shared by the address list's single assignment and the doors
// page's bulk assignment, so both refuse the same forms and take the same locks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pg/pool.h"
#include "web/response.h"

namespace handlers {

inline constexpr const char* kCountActiveLink =
    "SELECT COUNT(*) FROM admin_volunteers av JOIN users u ON av.volunteer_id = u.user_id WHERE av.admin_id "
    "= $1 AND u.user_id = $2 AND av.is_active = true";
inline constexpr const char* kCountAddressAppointments =
    "SELECT COUNT(*) FROM appointment WHERE address_id = $1";
inline constexpr const char* kCountSlotAppointments =
    "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND appointment_date = $2 AND appointment_time = $3";
inline constexpr const char* kInsertAppointment =
    "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, NOW(), NOW())";

// A real calendar day written YYYY-MM-DD and nothing else.
std::optional<std::chrono::sys_days> ParseDate(std::string_view text);

// Hours 0-23 in one or two digits, a colon, minutes 00-59 in two digits, nothing after.
bool IsClockTime(std::string_view text);

// The day of the last midnight UTC: dates before it are in the past, whatever the local time zone.
std::chrono::sys_days TodayUTC();

// The date and start time of an appointment: a real day written YYYY-MM-DD, not before today in UTC, and a
// clock time. Answers the first that fails with its 400 message and returns false.
bool CheckSlot(web::ResponseWriter& w, std::string_view date, std::string_view time);

// Takes the transaction's locks on the addresses (in ascending order) and then on the volunteer's slots, the
// order every assignment uses, so no two of them wait on each other in a cycle.
pg::Result<void> LockForAssignment(pg::Tx& tx, std::vector<std::int64_t> addresses, std::int64_t volunteer);

}  // namespace handlers
