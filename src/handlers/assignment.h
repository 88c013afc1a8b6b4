#pragma once

// What the form of an appointment must hold, shared by the address list's single assignment and the doors
// page's bulk assignment, so both refuse the same forms. The checks against the database are in
// models/appointments.h.

#include <chrono>
#include <optional>
#include <string_view>

namespace handlers {

// A real calendar day written YYYY-MM-DD and nothing else.
std::optional<std::chrono::sys_days> ParseDate(std::string_view text);

// Hours 0-23 in one or two digits, a colon, minutes 00-59 in two digits, nothing after.
bool IsClockTime(std::string_view text);

// The day of the last midnight UTC: dates before it are in the past, whatever the local time zone.
std::chrono::sys_days TodayUTC();

// The date and start time of an appointment: a real day written YYYY-MM-DD, not before today in UTC, and a
// clock time. The 400 message of the first that fails; nothing when both are good.
std::optional<std::string_view> CheckSlot(std::string_view date, std::string_view time);

// The minute after midnight at which a clock time (one IsClockTime accepts) starts.
int MinuteOfDay(std::string_view clockTime);

}  // namespace handlers
