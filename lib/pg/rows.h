#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pg/error.h"

struct pg_result;

namespace pg {

// A point in time with the UTC offset the database wrote it with. Dates read as midnight UTC, times of day
// as that time on 0000-01-01 UTC, timestamps without a zone as UTC.
struct Timestamp {
    std::chrono::sys_time<std::chrono::microseconds> instant{};
    std::int32_t utc_offset_seconds = 0;

    bool operator==(const Timestamp&) const = default;
};

// Parses the database's ISO text of a timestamp with or without zone, a date or a time of day.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

template <class T>
using Result = base::Result<T, Error>;
using base::Fail;

using ResultHandle = std::shared_ptr<const pg_result>;

// One row of a result kept in memory; cheap to copy, valid as long as any copy of its result.
class Row {
  public:
    Row() = default;
    Row(ResultHandle result, int index) : result_(std::move(result)), index_(index) {}

    int columns() const;
    std::string_view column_name(int col) const;
    bool IsNull(int col) const;
    // The column's text as the database sent it ("" for NULL).
    std::string_view Text(int col) const;

    // Typed reads. A NULL column, text that is not of the kind, or a column index out of range is an error
    // that names the column by index and name. std::optional<T> reads NULL as absent.
    template <typename T>
    Result<void> Read(int col, T& out) const {
        if (auto checked = CheckColumn(col); !checked) {
            return checked;
        }
        std::optional<Error> err;
        if (!Load(col, out, err)) {
            return Fail(std::move(*err));
        }
        return {};
    }

    // Reads the columns in order into the targets; their number must equal the row's column count. The first
    // column that cannot be read gives the error.
    template <typename... T>
    Result<void> Scan(T&... out) const {
        if (static_cast<int>(sizeof...(T)) != columns()) {
            return CountMismatch(static_cast<int>(sizeof...(T)));
        }
        // The row and the columns are checked once, so each column costs only its own read.
        if constexpr (sizeof...(T) != 0) {
            if (auto checked = CheckColumn(0); !checked) {
                return checked;
            }
        }
        std::optional<Error> err;
        int col = 0;
        if (!(Load(col++, out, err) && ...)) {
            return Fail(std::move(*err));
        }
        return {};
    }

  private:
    Result<void> CheckColumn(int col) const;
    // The cell of an existing column: its text, or nothing for NULL.
    std::optional<std::string_view> Cell(int col) const;
    // Reads an existing column; false with err set when it cannot.
    bool Load(int col, std::int64_t& out, std::optional<Error>& err) const;
    bool Load(int col, double& out, std::optional<Error>& err) const;
    bool Load(int col, bool& out, std::optional<Error>& err) const;
    bool Load(int col, std::string& out, std::optional<Error>& err) const;
    bool Load(int col, Timestamp& out, std::optional<Error>& err) const;
    template <typename T>
    bool Load(int col, std::optional<T>& out, std::optional<Error>& err) const {
        if (!Cell(col)) {
            out.reset();
            return true;
        }
        T value{};
        if (!Load(col, value, err)) {
            return false;
        }
        out = std::move(value);
        return true;
    }
    // The NULL refusal of a read as kind.
    bool Null(int col, std::string_view kind, std::optional<Error>& err) const;
    Error Bad(int col, std::string_view what) const;
    Result<void> CountMismatch(int targets) const;

    ResultHandle result_;
    int index_ = 0;
};

// All rows of one statement's result, read in full before the connection went back to its pool.
class Rows {
  public:
    class Iterator {
      public:
        Iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
        Row operator*() const { return (*rows_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return i_ == other.i_; }

      private:
        const Rows* rows_;
        std::size_t i_;
    };

    Rows() = default;
    explicit Rows(ResultHandle result) : result_(std::move(result)) {}

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    int columns() const;
    Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

  private:
    ResultHandle result_;
};

using QueryResult = Result<Rows>;

// The first row of a query; no row at all is an error of kind NoRows ("no rows in result set"). Scan reads it
// and gives the statement's error or the first column's that cannot be read, so one check covers both:
//
//     if (auto found = pool.QueryRow(sql, {id}).Scan(name); !found) { ... found.error() ... }
class [[nodiscard]] RowResult : public base::Result<Row, Error> {
  public:
    using base::Result<Row, Error>::Result;

    template <typename... T>
    pg::Result<void> Scan(T&... out) const {
        if (!ok()) {
            return Fail(error());
        }
        return value().Scan(out...);
    }
};

// The number of rows a statement changed.
using ExecResult = Result<std::int64_t>;

}  // namespace pg
