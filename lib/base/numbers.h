#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// What a caller accepts besides an optional '-', decimal digits and leading zeros.
struct IntForm {
    bool plus = true;       // a leading '+' ("+3" is 3)
    bool saturate = false;  // beyond the 64-bit range, the nearest bound instead of no number
};

// A base-10 integer and nothing before or after it ("03" is 3, "3 " and "" are no number).
std::optional<std::int64_t> ParseInt(std::string_view text, IntForm form = {});

}  // namespace base
