#pragma once

// Loading addresses from a CSV file: each line checked, the good ones copied into a staging table and moved
// into address_database with one statement, in one transaction.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.h"
#include "pg/pool.h"

namespace models {

// The columns an import fills, in the order the mapping and the staging table use.
inline constexpr std::array<std::string_view, 9> kImportColumns = {
    "address",     "street_name", "street_type", "street_quadrant",  "house_number",
    "house_alpha", "longitude",   "latitude",    "visited_validated"};
inline constexpr std::size_t kImportColumnCount = kImportColumns.size();

// The most an import file may hold in one line: a header wider than this is no address list, and a reader
// bounded by it stops before a huge line costs memory. Every reader of an import file takes it.
inline constexpr csv::Limits kImportLimits{.fields = 256, .record_bytes = 64 << 10};

// For each column of kImportColumns, the index of the file's column that feeds it, or -1 for none.
using ColumnMapping = std::array<int, kImportColumnCount>;

// Maps each column to the header field of the same name (case and surrounding blanks ignored).
ColumnMapping GuessMapping(const std::vector<std::string>& header);

// A column that every line must have; the others may be left out of the mapping.
bool ImportColumnRequired(std::size_t column);

enum class ImportMode {
    AllOrNothing,  // one refused line and nothing is stored
    GoodLines,     // the good lines are stored, the refused ones reported
};

struct RefusedLine {
    std::int64_t line = 0;  // the file's line where the record starts
    std::string reason;
};

struct ImportReport {
    std::int64_t lines = 0;     // records read after the header
    std::int64_t imported = 0;  // rows added to address_database
    std::int64_t refused_count = 0;
    std::vector<RefusedLine> refused;  // the first kMaxReasons of them, in line order
    bool stored = false;               // the transaction committed

    static constexpr std::size_t kMaxReasons = 1000;
};

// Why the mapping cannot import, "no file column is chosen for COLUMN" for the first required column it
// leaves out; nothing when it can.
std::optional<std::string> MissingImportColumn(const ColumnMapping& mapping);

// Reads every record left in the reader (the header already taken) and imports it. A file that cannot be
// read to its end (malformed quoting, a read error) stores nothing. A mapping that MissingImportColumn
// refuses is an error of kind Usage with its words. progress, when set, hears the number of
// lines read every few thousand lines.
pg::Result<ImportReport> ImportAddresses(pg::Pool& db, csv::Reader& reader, const ColumnMapping& mapping,
                                         ImportMode mode,
                                         const std::function<void(std::int64_t)>& progress = {});

}  // namespace models
