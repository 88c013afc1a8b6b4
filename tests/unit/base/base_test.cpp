/*
 * Covers small helpers: descriptor ownership, ASCII classes and case, control escapes, reading
 * whole files and strict integer parsing. The descriptor test asks the kernel through IsOpen what
 * is really open, while the character and number tests run tables of inputs against expected
 * results. The file test works in a temporary directory named after the process id and removes it
 * at the end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/numbers.h"

namespace {

// F_GETFD changes nothing and fails for a number that is not open. The answer holds only as long
// as no other open has been given the same number, since the kernel hands out the lowest free one.
bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesOnceWhereverOwnershipEnds) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        base::Fd first(raw);
        base::Fd second = std::move(first);
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        base::Fd third;
        // Ownership has now passed through three objects. When the scope ends all three are
        // destroyed, but only this one still holds the descriptor, so it is closed once.
        third = std::move(second);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::Fd kept(raw);
    EXPECT_EQ(kept.release(), raw);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(IsOpen(raw));
    // After release() nobody owns the descriptor, so it is adopted again here; the reset() without
    // an argument then closes it.
    kept.reset(raw);
    kept.reset();
    EXPECT_FALSE(IsOpen(raw));
}

TEST(Ascii, TokenSetsHexAndCase) {
    // HTTP counts the braces as separators and MIME does not, so '{' and '}' are the two
    // characters on which the two token sets disagree here.
    for (char c : std::string("()<>@,;:\\\"/[]?={}")) {
        EXPECT_TRUE(base::is_http_separator(c)) << c;
        EXPECT_FALSE(base::is_http_token_char(c)) << c;
        EXPECT_EQ(base::is_mime_tspecial(c), c != '{' && c != '}') << c;
        EXPECT_EQ(base::is_mime_token_char(c), c == '{' || c == '}') << c;
    }
    for (char c : std::string("aZ09!#$%&'*+-.^_`|~")) {
        EXPECT_TRUE(base::is_http_token_char(c)) << c;
        EXPECT_TRUE(base::is_mime_token_char(c)) << c;
    }
    // Where char is signed, '\x80' and '\xff' are negative, which would catch a table lookup or
    // range check that forgets the sign. The cast prints unprintable characters as numbers.
    for (char c : {' ', '\t', '\0', '\x7f', '\x80', '\xff'}) {
        EXPECT_FALSE(base::is_http_token_char(c)) << static_cast<int>(c);
        EXPECT_FALSE(base::is_mime_token_char(c)) << static_cast<int>(c);
    }
    // The refused characters sit right beside the accepted ranges: '/' and ':' around the decimal
    // digits, '@' before 'A' and 'g' after 'f'.
    const std::vector<std::pair<char, int>> digits = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},   {'g', -1},
                                                      {'/', -1}, {':', -1}, {'@', -1}, {'\xc3', -1}};
    for (const auto& [c, want] : digits) {
        EXPECT_EQ(base::hex_digit(c), want) << c;
    }
    EXPECT_EQ(base::lower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
    EXPECT_TRUE(base::iequals("Keep-Alive", "keep-ALIVE"));
    EXPECT_FALSE(base::iequals("close", "closed"));
    // These are the UTF-8 bytes of É and é. Case folding stops at ASCII, so they stay different.
    EXPECT_FALSE(base::iequals("\xc3\x89", "\xc3\xa9"));
    EXPECT_TRUE(base::istarts_with("JavaScript:alert(1)", "javascript:"));
    EXPECT_FALSE(base::istarts_with("java", "javascript:"));
}

TEST(Ascii, ControlEscape) {
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {0x00, "\\x00"}, {0x1b, "\\x1b"}, {0x7f, "\\x7f"},
    };
    for (const auto& [c, want] : cases) {
        // The "<" already in the string shows that the escape is appended and does not replace
        // what is there.
        std::string out = "<";
        EXPECT_TRUE(base::append_control_escape(out, c));
        EXPECT_EQ(out, "<" + want);
    }
    for (char ch : std::string(" a~\x80\xc2")) {
        std::string out;
        EXPECT_FALSE(base::append_control_escape(out, static_cast<unsigned char>(ch))) << ch;
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(base::errno_text(ENOENT), "no such file or directory");
}

TEST(File, ReadsWholeFilesAndNamesWhatFailed) {
    const auto dir = std::filesystem::temp_directory_path() / ("base-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "big").string();
    const std::string content(200000, 'x');
    // The file holds 200004 bytes with a NUL near the end, so neither a single small read nor a C
    // string length would return all of it. The temporary stream closes at the end of this
    // statement, which flushes the file before it is read.
    std::ofstream(path, std::ios::binary) << content << '\0' << "end";

    auto whole = base::read_file(path);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, content + std::string(1, '\0') + "end");

    auto missing = base::read_file((dir / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open " + (dir / "missing").string() + ": no such file or directory");

    // A directory can be opened for reading; it is the read that fails, hence "read" and not
    // "open" in the message.
    auto directory = base::read_file(dir.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "read " + dir.string() + ": is a directory");
    std::filesystem::remove_all(dir);
}

TEST(Numbers, ParseIntTakesOnlyAWholeNumber) {
    struct Case {
        std::string_view text;
        base::IntForm form;
        std::optional<std::int64_t> want;
    };
    // Without plus a leading '+' is refused but '-' still works. With saturate a number out of
    // range is clamped to the nearest limit, so 9223372036854775808 gives INT64_MAX, but text that
    // is no number, such as "3x", still gives nothing.
    const base::IntForm no_plus{.plus = false};
    const base::IntForm saturate{.saturate = true};
    const std::vector<Case> cases = {
        {"0", {}, 0},
        {"003", {}, 3},
        {"+3", {}, 3},
        {"+3", no_plus, std::nullopt},
        {"-3", no_plus, -3},
        {"-9223372036854775808", {}, INT64_MIN},
        {"9223372036854775807", {}, INT64_MAX},
        {"9223372036854775808", {}, std::nullopt},
        {"9223372036854775808", saturate, INT64_MAX},
        {"99999999999999999999", saturate, INT64_MAX},
        {"-99999999999999999999", saturate, INT64_MIN},
        {"-9223372036854775809", {}, std::nullopt},
        {"", {}, std::nullopt},
        {"+", {}, std::nullopt},
        {"+-3", {}, std::nullopt},
        {"--3", {}, std::nullopt},
        {" 3", {}, std::nullopt},
        {"3 ", {}, std::nullopt},
        {"3x", saturate, std::nullopt},
        {"0x10", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::ParseInt(c.text, c.form), c.want) << '"' << c.text << '"';
    }
}

}  // namespace
