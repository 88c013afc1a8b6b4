#include "base/utf8.h"

namespace base {

CodePoint DecodeUtf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > s.size()) {
        return {0xFFFD, 1};
    }
    char32_t value = b0 & (0x7F >> need);
    for (std::size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need};
}

bool IsUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool IsBlank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint c = DecodeUtf8(s, i);
        if (!IsUnicodeSpace(c.value)) {
            return false;
        }
        i += c.length;
    }
    return true;
}

bool IsStorableText(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const CodePoint c = DecodeUtf8(s, i);
        const char32_t least = c.length == 2 ? 0x80 : c.length == 3 ? 0x800 : c.length == 4 ? 0x10000 : 0;
        const bool broken = c.value == 0xFFFD && c.length == 1;
        if (c.value == 0 || broken || lead > 0xF4 || c.value < least || c.value > 0x10FFFF ||
            (c.value >= 0xD800 && c.value <= 0xDFFF)) {
            return false;
        }
        i += c.length;
    }
    return true;
}

}  // namespace base
