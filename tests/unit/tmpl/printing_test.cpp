/*
 * Checks how values turn into text: the default form used by plain actions, print and println, the
 * printf verbs, and time layouts. The first two tests render templates through run on
 * sample_data(), while the time test calls tmpl::Time directly and needs no template.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "tmpl/print.h"

namespace {

using tmpl_test::run;

struct Case {
    const char* text;
    const char* want;
};

// Expected outputs were taken from the reference engine on the same data.
TEST(Printing, ValuesPrintInTheirDefaultForm) {
    // The float rows sit on both sides of the switch to exponent form: 123456.0 and 0.0001 stay
    // plain, 1234567.0 and 0.00001 do not. print puts a space between two operands when neither is
    // a string, so 1 2 "a" "b" 3 gives 1 2ab3, while println separates them regardless and ends
    // with a newline.
    const Case cases[] = {
        {"{{.l}} {{.m}} {{.r}}", "[1 a <nil> 2.5] map[a:1 b:2] {{5} x 7}"},
        {"{{.t}}", "2024-05-01 10:00:00.000005 -0600 MDT"},
        {"{{.f}} {{50.0}} {{1e21}} {{1e20}} {{0.0001}} {{0.00001}} {{123456.0}} {{1234567.0}} {{12345678.9}}",
         "33.33 50 1e+21 1e+20 0.0001 1e-05 123456 1.234567e+06 1.23456789e+07"},
        {"{{-2.5e-7}} {{3e100}} {{0.1}} {{1.0}}", "-2.5e-07 3e+100 0.1 1"},
        {"{{print 1 2 \"a\" \"b\" 3 .n 4}}|{{println 1 \"a\" 2}}|{{print .missing .n}}",
         "1 2ab3 <nil> 4|1 a 2\n|<nil> <nil>"},
    };
    for (const auto& c : cases) {
        auto o = run(c.text);
        EXPECT_EQ(o.error, "") << c.text;
        EXPECT_EQ(o.out, c.want) << c.text;
    }
}

TEST(Printing, PrintfVerbsFlagsWidthAndPrecision) {
    // Raw literals pass backslashes on unchanged, so the template parser resolves escapes such as
    // \n. A verb that does not suit its argument is reported in the output and leaves the error
    // empty: %d with 1 and 2 gives 1%!(EXTRA int=2). Width counts characters, so %5s pads é with
    // four spaces, but %x shows its two bytes.
    const Case cases[] = {
        {R"({{printf "%q %x %X %c %5.2f|%-5d|%05d|%+d %e %g %g" "hi\n" "hi" 255 65 3.14159 3 42 5 1234.5678 1e21 1e-5}})",
         "\"hi\\n\" 6869 FF A  3.14|3    |00042|+5 1.234568e+03 1e+21 1e-05"},
        {R"({{printf "%g %g %.3g %.3g %8.3f %-8.2e| %x %v %6v %q" 1e6 123456.0 1234.5678 0.00001234 3.14159 1234.5 3.5 1.5 "ab" 65}})",
         "1e+06 123456 1.23e+03 1.23e-05    3.142 1.23e+03| 0x1.cp+01 1.5     ab 'A'"},
        {R"({{printf "%5s|%-5s|%.1s|%q|%x|%5t" "é" "ab" "xyz" "é\x01" -255 true}})",
         "    é|ab   |x|\"é\\x01\"|-ff| true"},
        {R"({{printf "%c%c %U" 0x1F600 233 233}})", "😀é U+00E9"},
        {R"({{printf "%08.3f|%+.2e|% d|%x" -3.14159 12345.678 5 "é"}})", "-003.142|+1.23e+04| 5|c3a9"},
        {R"({{printf "%5.1f|%-8.3e|%08d|%x|%X|%o|%b" 3.14159 0.000123 -42 3735928559 255 8 5}})",
         "  3.1|1.230e-04|-0000042|deadbeef|FF|10|101"},
        {R"({{printf "%6.2f%%" 33.333}} {{printf "%T" 1}})", " 33.33% int"},
        {R"({{printf "%d %s %t %v" true 1.5 "x" nil}})",
         "%!d(bool=true) %!s(float64=1.5) %!t(string=x) <nil>"},
        {R"({{printf "%d %s" 1}}|{{printf "%d" 1 2}}|{{printf "%v|%d" .missing .missing}})",
         "1 %!s(MISSING)|1%!(EXTRA int=2)|<nil>|%!d(<nil>)"},
        {R"({{printf "%s %d" .l .l}})",
         "[%!s(int=1) a <nil> %!s(float64=2.5)] [1 %!d(string=a) <nil> %!d(float64=2.5)]"},
        {R"({{printf "%s" .t}})", "2024-05-01 10:00:00.000005 -0600 MDT"},
        {R"({{printf "%+v %+d %s" .r.Inner 5 .np}})", "{X:5} +5 %!s(*string=<nil>)"},
        {R"({{printf "%#o %#o %c|%q" 0 8 -1 -1}})", "0 010 \uFFFD|'\uFFFD'"},
    };
    for (const auto& c : cases) {
        auto o = run(c.text);
        EXPECT_EQ(o.error, "") << c.text;
        EXPECT_EQ(o.out, c.want) << c.text;
    }
}

TEST(Printing, TimeLayouts) {
    // The instant is 16:00 UTC, and the offset of minus six hours makes it 10:00. The 5000
    // nanoseconds are too small for three digits, so .000 prints zeros and .999 prints nothing.
    const tmpl::Time t{1714579200, 5000, -6 * 3600, "MDT"};
    EXPECT_EQ(t.format("2006-01-02T15:04:05.000Z07:00 Mon Monday January _2 03 pm MST -07 -0700 .999"),
              "2024-05-01T10:00:00.000-06:00 Wed Wednesday May  1 10 am MDT -06 -0600 ");
    const tmpl::Time utc{0, 0, 0, "UTC"};
    EXPECT_EQ(utc.to_string(), "1970-01-01 00:00:00 +0000 UTC");
    EXPECT_EQ(utc.format("Z07:00 2006-01-02 3PM"), "Z 1970-01-01 12AM");
    // A negative second count must round down to the day: 366 days before 1970 is 1968-12-31, and
    // the added seconds give 13:01:01. With an empty zone name the numeric offset is printed
    // twice.
    const tmpl::Time before{-86400 * 366 + 3600 * 13 + 61, 120000000, 0, ""};
    EXPECT_EQ(before.to_string(), "1968-12-31 13:01:01.12 +0000 +0000");
    EXPECT_EQ(before.year(), 1968);
}

}  // namespace
