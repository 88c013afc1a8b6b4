/*
 * Compares the text escapers, the filters and the entity decoder with fixed expected strings. The
 * escapers and filters share one signature that appends to an output string, so a single helper
 * runs them, and a table feeds the escapers to one parameterized test. The HTML escaper is also
 * checked against its own byte-by-byte result over many lengths, to cover its block handling.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "tmpl/escape_text.h"

namespace {

using namespace std::string_view_literals;
namespace esc = tmpl::esc;

using EscapeFn = void (*)(std::string_view, std::string&);

// The output starts non-empty to show that functions append. One that replaced the text would lose
// its own first five bytes to substr, or make it throw when the result is shorter.
std::string run(EscapeFn fn, std::string_view s) {
    std::string out = "kept:";
    fn(s, out);
    return out.substr(5);
}

// Every special of every context in one string, NUL and a line separator included.
constexpr std::string_view kHostile =
    "<a href=\"x\">'&+= \t`\0\xC3\xA9/:;(){}\\\xE2\x80\xA8-$.*?[]^|%41%zz"sv;

struct Case {
    const char* name;
    EscapeFn fn;
    std::string_view in;
    std::string_view want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class EscapeFunction : public testing::TestWithParam<Case> {};

TEST_P(EscapeFunction, MatchesTheReference) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.fn, c.in), c.want);
}

// Some rows show rules that are easy to break. An empty regexp becomes (?:) because // would start
// a comment. CSS puts a space after a hex escape when the next character could be read as part of
// it, as in "\a b". normalize_url keeps the valid %41 and turns %zz into %25zz, while escape_url
// encodes both percent signs.
const Case kCases[] = {
    {"html_hostile", esc::escape_html, kHostile,
     "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#43;= \t`\xEF\xBF\xBD\xC3\xA9/:;(){}\\\xE2\x80\xA8-$.*?[]^|%41%zz"sv},
    {"html_bad_utf8_passes", esc::escape_html, "a\xFF<"sv, "a\xFF&lt;"sv},
    {"unquoted_hostile", esc::escape_html_unquoted, kHostile,
     "&lt;a&#32;href&#61;&#34;x&#34;&gt;&#39;&amp;&#43;&#61;&#32;&#9;&#96;&#xfffd;\xC3\xA9/:;(){}\\\xE2\x80\xA8-$.*?[]^|%41%zz"sv},
    {"unquoted_noncharacters", esc::escape_html_unquoted, "\xEF\xB7\x90\xEF\xBF\xBE\xFF"sv,
     "&#xfdd0;&#xfffe;&#xfffd;"sv},
    {"js_string_hostile", esc::escape_js_string, kHostile,
     "\\u003ca href=\\u0022x\\u0022\\u003e\\u0027\\u0026\\u002b= \\t\\u0060\\u0000\xC3\xA9\\/:;(){}\\\\\\u2028-$.*?[]^|%41%zz"sv},
    {"js_string_controls", esc::escape_js_string, "\x01\x0b\r\n\x1f"sv, "\\u0001\\u000b\\r\\n\\u001f"sv},
    {"js_regexp_hostile", esc::escape_js_regexp, kHostile,
     "\\u003ca href=\\u0022x\\u0022\\u003e\\u0027\\u0026\\u002b= \\t`\\u0000\xC3\xA9\\/:;\\(\\)\\{\\}\\\\\\u2028\\-\\$\\.\\*\\?\\[\\]\\^\\|%41%zz"sv},
    {"js_regexp_empty", esc::escape_js_regexp, ""sv, "(?:)"sv},
    {"css_hostile", esc::escape_css, kHostile,
     "\\3c a href=\\22x\\22\\3e\\27\\26\\2b= \\9`\\0\xC3\xA9\\2f\\3a\\3b\\28\\29\\7b\\7d\\\\\xE2\x80\xA8-$.*?[]^|%41%zz"sv},
    {"css_space_after_escape", esc::escape_css, "a\nb f"sv, "a\\a b f"sv},
    {"url_normalize_hostile", esc::normalize_url, kHostile,
     "%3ca%20href=%22x%22%3e%27&+=%20%09%60%00%c3%a9/:;%28%29%7b%7d%5c%e2%80%a8-$.*?[]%5e%7c%41%25zz"sv},
    {"url_query_hostile", esc::escape_url, kHostile,
     "%3ca%20href%3d%22x%22%3e%27%26%2b%3d%20%09%60%00%c3%a9%2f%3a%3b%28%29%7b%7d%5c%e2%80%a8-%24.%2a%3f%5b%5d%5e%7c%2541%25zz"sv},
};

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EscapeFunction, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The bytes are tested in blocks: every length around the block sizes, with a
// special at every position, one at each end, and runs of them.
TEST(EscapeHtml, EveryPositionOfEveryLength) {
    // Strings this short are read byte by byte: the reference, one byte at a time.
    auto reference = [](std::string_view s) {
        std::string out;
        // Joining single-byte results is valid because each special here is one ASCII byte whose
        // escape does not depend on its neighbours.
        for (size_t i = 0; i < s.size(); ++i) {
            esc::escape_html(s.substr(i, 1), out);
        }
        return out;
    };
    // The sv suffix keeps the leading NUL; a view built from a plain char pointer would stop there
    // and be empty.
    constexpr std::string_view kSpecials = "\0\"&'+<>"sv;
    for (size_t n = 0; n <= 40; ++n) {
        const std::string plain(n, 'a');
        EXPECT_EQ(run(esc::escape_html, plain), plain);
        for (size_t i = 0; i < n; ++i) {
            std::string s = plain;
            // Two specials go in, at i and at its mirror position. With n = 10 and i = 3, index 13
            // % 7 = 6 puts '>' at 3, and index 3 puts a single quote at 6. In the middle of an odd
            // length both meet and the second one stays.
            s[i] = kSpecials[(n + i) % kSpecials.size()];
            s[n - 1 - i] = kSpecials[i % kSpecials.size()];
            EXPECT_EQ(run(esc::escape_html, s), reference(s)) << n << " " << i;
            // Overwrites the first i bytes with '<' and keeps the length, so a run of specials
            // grows fourfold in the output.
            s.replace(0, i, i, '<');
            EXPECT_EQ(run(esc::escape_html, s), reference(s)) << n << " " << i;
        }
    }
}

struct Pair {
    std::string_view in;
    std::string_view want;
};

// A colon counts as ending a scheme only when no slash comes before it: "/a:b" and "a/b:c" pass as
// paths, "?x:y" does not. Schemes are matched without regard to case, and a refused value is
// replaced whole.
TEST(EscapeFilters, UrlFilterKeepsOnlyHarmlessSchemes) {
    const Pair cases[] = {
        {"JavaScript:alert(1)", "#ZgotmplZ"},
        {"HTTPS://x", "HTTPS://x"},
        {"mailto:a@b", "mailto:a@b"},
        {"/a:b", "/a:b"},
        {"a/b:c", "a/b:c"},
        {"tel:1", "#ZgotmplZ"},
        {" javascript:x", "#ZgotmplZ"},
        {"?x:y", "#ZgotmplZ"},
        {"", ""},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(run(esc::filter_url, c.in), c.want) << c.in;
    }
}

// Candidates are split at commas and judged one by one. A refused one is replaced together with
// its leading space and descriptor, while an accepted one keeps its spacing.
TEST(EscapeFilters, SrcsetFiltersEachCandidate) {
    const Pair cases[] = {
        {"/a.png 1x, javascript:x 2x", "/a.png 1x,#ZgotmplZ"},
        {" /x.png  2x ,http://e/y?a=b&c 100w", " /x.png  2x ,http://e/y?a=b&c 100w"},
        {"/a.png 1.5x", "#ZgotmplZ"},
        {"/a b c", "/a b c"},
        {"/\xC3\xA9 1x", "/%c3%a9 1x"},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(run(esc::escape_srcset, c.in), c.want) << c.in;
    }
}

// Accepted names come out in lower case. Names whose values are read as script, style or a URL are
// refused, since a value escaped as plain text would not fit them.
TEST(EscapeFilters, AttributeNameFilterAdmitsOnlyPlainNames) {
    const Pair cases[] = {
        {"Title", "title"},      {"x1", "x1"},
        {"onclick", "ZgotmplZ"}, {"srcdoc", "ZgotmplZ"},
        {"style", "ZgotmplZ"},   {"type", "ZgotmplZ"},
        {"myurl", "ZgotmplZ"},   {"xmlns:a", "ZgotmplZ"},
        {"a-b", "ZgotmplZ"},     {"\xC3\xA9", "ZgotmplZ"},
        {"", "ZgotmplZ"},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(run(esc::filter_html_name, c.in), c.want) << c.in;
    }
}

// Escapes are decoded before the value is judged, so "\65xpression" is refused as "expression".
// Hex digits are taken only while the code point stays within Unicode: "\110000" reads as U+11000
// followed by "0". One space after an escape belongs to it, so "\41 b" gives "Ab", and a surrogate
// becomes U+FFFD.
TEST(EscapeFilters, CssValueFilterRefusesWhatCouldLeaveTheValue) {
    const Pair cases[] = {
        {"a b", "a b"},
        {"Red", "Red"},
        {"a;b", "ZgotmplZ"},
        {"-moz-binding", "ZgotmplZ"},
        {"\\65xpression", "ZgotmplZ"},
        {"a--b", "ZgotmplZ"},
        {"url(x)", "ZgotmplZ"},
        {"x\\", "x"},
        {"\\41\\", "A"},
        {"\\110000",
         "\xF0\x91\x80\x80"
         "0"},
        {"\\0", "ZgotmplZ"},
        {"\\d800x", "\xEF\xBF\xBDx"},
        {"\\41 b", "Ab"},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(run(esc::filter_css_value, c.in), c.want) << c.in;
    }
}

// Decoding is a single pass, so "&amp;amp;" gives "&amp;". A few names work without a semicolon,
// as in "&ampx", but "&ltimes;" is not read as "&lt" plus text. Names the decoder does not know
// become a no-break space, and &#128; maps to the euro sign as in HTML.
TEST(EscapeDecoding, HtmlReferencesAsAttributeValuesReadThem) {
    const Pair cases[] = {
        {"&quot;a&#39;&#x2F;&lt", "\"a'/<"},
        {"&amp;amp;", "&amp;"},
        {"&ampx &quotx; &#; &", "&x \"x; &#; &"},
        {"&eacute;&ltimes;&unknown;", "\xC2\xA0\xC2\xA0\xC2\xA0"},
        {"&#128;&#0;&#xD800;", "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&lpar;&sol;&ast;", "(/*"},
    };
    for (const Pair& c : cases) {
        EXPECT_EQ(esc::decode_html_entities(c.in), c.want) << c.in;
    }
}

}  // namespace
