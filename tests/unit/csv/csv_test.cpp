/*
 * Runs the CSV reader and writer against literal text. FromText acts as the input, handing out the
 * text in small pieces, and ReadAll drives a Reader over it until the end or the first error. The
 * tests cover accepted forms, error messages with line numbers, line counting across quoted
 * breaks, and a round trip from AppendRecord back through the reader.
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
    // The position lives on the heap because the lambda is not mutable; copies of the source also
    // share it and so continue from the same place.
    auto pos = std::make_shared<std::size_t>(0);
    return [text = std::move(text), piece, pos](char* dst,
                                                std::size_t n) -> base::Result<std::size_t, std::string> {
        // Once the text is used up this is 0, which is how the reader learns that the input has
        // ended.
        const std::size_t got = std::min({n, piece, text.size() - *pos});
        std::memcpy(dst, text.data() + *pos, got);
        *pos += got;
        return got;
    };
}

using Records = std::vector<std::vector<std::string>>;

base::Result<Records, std::string> ReadAll(const std::string& text, std::size_t piece = 1 << 16) {
    csv::Reader reader(FromText(text, piece));
    Records out;
    std::vector<std::string> fields;
    for (;;) {
        // There are three outcomes: an error, false at the end of input, or true with a record in
        // fields. The vector is reused for each call, so the record is copied into out.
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
        // In pieces of one byte, the CRLF pairs, doubled quotes and the three-byte mark all arrive
        // split, so the reader must carry its state from one call to the next.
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
    // Only fields that need quotes get them. The prefix is 6 characters for plain and its comma,
    // 13 and 17 for the next two fields, and 9 of the fourth: 45.
    EXPECT_EQ(text.substr(0, 45), "plain,\"with,comma\",\"with \"\"quote\"\"\",\"two\nline");
    auto back = ReadAll(text, 5);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rows);
}

}  // namespace
