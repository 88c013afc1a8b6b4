#pragma once

// UTF-8 read one code point at a time, as text arrives from forms: every input decodes, a byte that starts
// no complete sequence reading as U+FFFD one byte long.

#include <cstddef>
#include <string_view>

namespace base {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1;  // bytes taken from the text
};

// The code point that starts at s[i], i < s.size(). A lead byte and its continuation bytes give the value
// they spell (overlong forms and surrogates included); a stray continuation byte, a lead byte of no
// sequence, or a sequence cut short or broken reads as U+FFFD.
CodePoint DecodeUtf8(std::string_view s, std::size_t i);

// White space as Unicode defines it, the ASCII controls \t \n \v \f \r included.
bool IsUnicodeSpace(char32_t c);

// Whether nothing is left once leading and trailing white space is removed.
bool IsBlank(std::string_view s);

// Whether a UTF-8 database stores the text as it is: well-formed UTF-8 (no overlong form, surrogate or code
// point past U+10FFFF) without NUL. Text that is not fails the statement it is bound to.
bool IsStorableText(std::string_view s);

}  // namespace base
