#pragma once

// Comma-separated values as spreadsheets write them: fields separated by commas, records by CRLF or LF,
// a field in double quotes may hold commas, line breaks and doubled quotes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace csv {

// Gives up to n bytes into dst; 0 at the end of the input.
using Source = std::function<base::Result<std::size_t, std::string>(char* dst, std::size_t n)>;

// The most a record may hold; 0 for no bound. The reader stops at a bound as it reaches it, so a record far
// past it costs no more memory than one at it.
struct Limits {
    std::size_t fields = 0;  // fields of one record
    std::size_t record_bytes =
        0;  // bytes of one record as the file spells it, quotes and line breaks included
};

// Reads records one at a time from a source of any size, holding one record in memory. A UTF-8 byte order
// mark at the very start is skipped.
class Reader {
  public:
    explicit Reader(Source source, Limits limits = {});

    // Reads the next record into fields: true when there was one, false at the end of the input; an error for
    // a source failure, a malformed record (a quote inside an unquoted field, text after a closing quote, a
    // quoted field that never closes) or one past the limits, after which reading stops.
    base::Result<bool, std::string> next(std::vector<std::string>& fields);

    // The line on which the last record read began (1 for the first).
    std::int64_t line() const { return record_line_; }

  private:
    base::Result<int, std::string> get();

    Source source_;
    Limits limits_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool at_end_ = false;
    bool started_ = false;
    std::int64_t line_ = 1;
    std::int64_t record_line_ = 0;
};

// Reads an open file descriptor from where it stands; the caller keeps and closes it.
Source FromFd(int fd);

// Appends one field, quoted when it holds a comma, a quote, a line break or leading or trailing blanks.
void AppendField(std::string& out, std::string_view field);

// Appends a whole record and its CRLF line end.
void AppendRecord(std::string& out, const std::vector<std::string_view>& fields);

// Whether a spreadsheet would take the text for a formula: it begins with =, +, -, @, a tab or a CR.
bool StartsFormula(std::string_view field);

// Appends a text field for a spreadsheet: one that StartsFormula is written with a single quote in front, so
// the spreadsheet shows the text instead of evaluating it; then quoted as AppendField quotes.
void AppendTextCell(std::string& out, std::string_view field);

// Appends a record for a spreadsheet and its CRLF line end: every field as AppendTextCell writes it, but
// those that numbers marks (numbers[i] for fields[i]; missing marks are text), which are written as they are.
void AppendSpreadsheetRecord(std::string& out, const std::vector<std::string_view>& fields,
                             const std::vector<bool>& numbers);

}  // namespace csv
