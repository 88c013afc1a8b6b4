/*
 * Checks the date and clock time given for an appointment and turns text into values that can be
 * compared. The date and time checks test the shape of the text before converting it, so the
 * conversion sees digits alone. CheckSlot joins them and stops at the first failure, while
 * MinuteOfDay relies on a time that has already passed.
 */
#include "handlers/assignment.h"

#include "base/numbers.h"

namespace handlers {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a text of digits only.
int Digits(std::string_view text) {
    return static_cast<int>(base::ParseInt(text, {.plus = false}).value_or(0));
}

}  // namespace

std::optional<std::chrono::sys_days> ParseDate(std::string_view text) {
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
    // Digits alone do not make a day: 2023-02-30 gets this far and is refused here.
    if (!day.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(day);
}

bool IsClockTime(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Also refuses a text without a colon, as npos is neither 1 nor 2.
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
    return minutes.size() == 2 && Digits(hours) <= 23 && Digits(minutes) <= 59;
}

std::chrono::sys_days TodayUTC() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

std::optional<std::string_view> CheckSlot(std::string_view date, std::string_view time) {
    const auto day = ParseDate(date);
    if (!day) {
        return "Invalid appointment date format";
    }
    // Today itself passes, whatever the start time.
    if (*day < TodayUTC()) {
        return "Appointment date cannot be in the past";
    }
    if (!IsClockTime(time)) {
        return "Invalid start time format";
    }
    return std::nullopt;
}

int MinuteOfDay(std::string_view clockTime) {
    const std::size_t colon = clockTime.find(':');
    // For example, 9:05 gives 9 * 60 + 5 = 545, and 23:59 gives 1439, the highest result.
    return Digits(clockTime.substr(0, colon)) * 60 + Digits(clockTime.substr(colon + 1));
}

}  // namespace handlers
