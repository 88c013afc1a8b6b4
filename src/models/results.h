#pragma once

// What the doors said: the poll answers of an admin's volunteers added up by quadrant and by street, and the
// pages of the two CSV exports.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/pool.h"

namespace models {

// The streets the results page shows, the most answered first; the CSV export has every response.
inline constexpr int kStreetsShown = 100;

// The figures of a group of answers, in the order of kFigureNames.
inline constexpr std::array<std::string_view, 9> kFigureNames = {"Responses",    "VotedYes",  "VotedNo",
                                                                 "VotedUnknown", "AgainYes",  "AgainNo",
                                                                 "AgainUnknown", "LawnSigns", "BannerSigns"};
// Each figure is the exact decimal the database added up: the sign counts are sums of 64-bit answers, so
// they can pass any integer type.
using Figures = std::array<std::string, kFigureNames.size()>;

struct FigureGroup {
    std::string quadrant;
    std::string streetName;  // empty for a quadrant
    std::string streetType;
    Figures figures{};
};

// Answers count for the admin's own volunteers and team leads, active or not: their work stays theirs.
struct GroupedFigures {
    Figures totals{};
    std::vector<FigureGroup> quadrants;
    std::vector<FigureGroup> streets;  // the first kStreetsShown
};

pg::Result<GroupedFigures> ResultFigures(pg::Pool& db, std::int64_t admin);

// Every donation recorded, as the results page sums it (its statement is the dashboard's without the
// semicolon).
pg::Result<double> ResultsTotalDonations(pg::Pool& db);

enum class CsvExport {
    Responses,     // every poll response of the admin's volunteers
    Appointments,  // every appointment of the admin's volunteers
};

// A batch of an export's records, in key order, each as the texts of its fields; a page of a paged export
// (the records after the key `after`) is one too, and an empty page is its end.
struct ExportPage {
    std::vector<std::vector<std::string>> records;
    std::int64_t lastKey = 0;  // the key of the last record, for the next page
};

// Takes each batch of an export and says whether to go on (false: stop, as when the file cannot be written).
using ExportSink = std::function<bool(const ExportPage& batch)>;

// Reads the admin's whole export in one transaction, a batch at a time in key order, handing each to sink:
// true once every record went, false when sink stopped it.
pg::Result<bool> StreamExport(pg::Pool& db, CsvExport which, std::int64_t admin, const ExportSink& sink);

}  // namespace models
