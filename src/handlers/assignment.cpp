/*
 * Checks the date and time given for an appointment and takes the locks an assignment holds.
 * CheckSlot passes the date through ParseDate, compares it with TodayUTC, then tries IsClockTime.
 * It has already written the reply when it returns false, so the caller must only stop.
 * LockForAssignment works inside the caller's transaction and hands back the first lock error.
 */
#include "handlers/assignment.h"

#include <algorithm>

#include "models/locks.h"
#include "web/replies.h"

namespace handlers {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Callers check the characters and the length first, so at most four digits arrive and the int
// cannot overflow: "2024" grows as 2, 20, 202, 2024.
int Digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_days> ParseDate(std::string_view text) {
    // The length test comes first because it keeps every index and substr below in range.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!IsDigit(text[i])) {
            return std::nullopt;
        }
    }
    const std::chrono::year_month_day day{
        std::chrono::year(Digits(text.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(Digits(text.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(Digits(text.substr(8, 2))))};
    // Digits alone do not make a day: 2023-02-29 and 2024-13-01 get this far and are refused here.
    if (!day.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(day);
}

bool IsClockTime(std::string_view text) {
    const std::size_t colon = text.find(':');
    // A missing colon gives npos, which fails here too, so colon + 1 below cannot wrap round.
    if (colon != 1 && colon != 2) {
        return false;
    }
    const std::string_view hours = text.substr(0, colon);
    const std::string_view minutes = text.substr(colon + 1);
    for (std::string_view part : {hours, minutes}) {
        for (char c : part) {
            if (!IsDigit(c)) {
                return false;
            }
        }
    }
    // "9:05" and "23:59" pass; "9:5" and "24:00" do not.
    return minutes.size() == 2 && Digits(hours) <= 23 && Digits(minutes) <= 59;
}

std::chrono::sys_days TodayUTC() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

bool CheckSlot(web::ResponseWriter& w, std::string_view date, std::string_view time) {
    const auto day = ParseDate(date);
    if (!day) {
        web::Error(w, "Invalid appointment date format", 400);
        return false;
    }
    if (*day < TodayUTC()) {
        web::Error(w, "Appointment date cannot be in the past", 400);
        return false;
    }
    if (!IsClockTime(time)) {
        web::Error(w, "Invalid start time format", 400);
        return false;
    }
    return true;
}

pg::Result<void> LockForAssignment(pg::Tx& tx, std::vector<std::int64_t> addresses, std::int64_t volunteer) {
    std::sort(addresses.begin(), addresses.end());
    // unique drops only neighbouring duplicates, so it relies on the sort: 7, 3, 7 becomes 3, 7.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    auto lock = [&](models::LockKind kind, std::int64_t id) {
        return tx.Query(models::kAdvisoryXactLock, {static_cast<std::int32_t>(kind), models::LockKey(id)});
    };
    for (std::int64_t address : addresses) {
        if (auto locked = lock(models::LockKind::Address, address); !locked) {
            return pg::Fail(locked.error());
        }
    }
    if (auto locked = lock(models::LockKind::VolunteerSlot, volunteer); !locked) {
        return pg::Fail(locked.error());
    }
    return {};
}

}  // namespace handlers
