#include <cstddef>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace {

TEST(Utf8, DecodesEachSequenceAndReadsBrokenOnesAsOneReplacementByte) {
    struct Case {
        std::string_view text;
        std::size_t at;
        char32_t value;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"A", 0, 'A', 1},
        {"\x7F", 0, 0x7F, 1},
        {"\xC3\xA9", 0, 0xE9, 2},
        {"x\xE2\x82\xAC", 1, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xC0\xA0", 0, 0x20, 2},  // overlong, read as written
        {"\x80", 0, 0xFFFD, 1},    // a continuation byte alone
        {"\xC3", 0, 0xFFFD, 1},    // cut short by the end
        {"\xE2\x82", 0, 0xFFFD, 1},
        {"\xE2\x82"
         "A",
         0, 0xFFFD, 1},  // broken by a byte that continues nothing
        {"\xF0\x9F\x98"
         "A",
         0, 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        const base::CodePoint got = base::DecodeUtf8(c.text, c.at);
        EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.text);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, BlankIsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        bool blank;
    };
    const std::vector<Case> cases = {
        {"", true},
        {" \t\n\v\f\r", true},
        {"\xC2\xA0", true},                  // no-break space
        {"\xC2\x85", true},                  // next line
        {"\xE1\x9A\x80", true},              // ogham space mark
        {"\xE2\x80\x80\xE2\x80\x8A", true},  // en quad .. hair space
        {"\xE2\x80\xA8\xE2\x80\xA9", true},  // line and paragraph separators
        {"\xE2\x80\xAF\xE2\x81\x9F", true},  // narrow no-break and medium mathematical spaces
        {"\xE3\x80\x80", true},              // ideographic space
        {"\xE2\x80\x8B", false},             // zero width space is no white space
        {"\xEF\xBB\xBF", false},             // nor is a byte order mark
        {" x ", false},
        {"\x1C", false},
        {"\xC2", false},  // a broken sequence reads as U+FFFD
        {"\xA0", false},  // Latin-1's no-break space is no UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::IsBlank(c.text), c.blank) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, StorableTextIsWellFormedWithoutNul) {
    struct Case {
        std::string_view text;
        bool storable;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"T2E 1A1", true},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\xA0", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
        {std::string_view("a\0b", 3), false},
        {"Caf\xE9", false},           // Latin-1, not UTF-8
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong slash
        {"\xE0\x80\xAF", false},      // overlong in three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xF8\x88\x80\x80", false},  // a lead byte of no sequence
        {"\xEF\xBF\xBD", true},       // U+FFFD itself, as written
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::IsStorableText(c.text), c.storable) << testing::PrintToString(c.text);
    }
}

}  // namespace
