#include "base/numbers.h"

#include <charconv>
#include <system_error>

namespace base {

std::optional<std::int64_t> ParseInt(std::string_view text, IntForm form) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || (form.plus && digits.front() == '+'))) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    const bool beyond = ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0);
    if (beyond) {
        if (!form.saturate) {
            return std::nullopt;
        }
        return negative ? INT64_MIN : INT64_MAX;
    }
    if (negative) {
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace base
