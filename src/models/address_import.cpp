/*
 * Imports addresses from a CSV reader into address_database within one transaction. Each record is
 * checked in memory and the good ones are streamed by COPY into a temporary table; a query then
 * finds those already stored, which are deleted there before the rest are moved across. Refused
 * records go into a report with their line and reason, and the mode decides whether a refusal
 * stops the whole import or only leaves that record out. The caller supplies the column mapping,
 * which GuessMapping can propose from a header.
 */
#include "models/address_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace models {

namespace {

// These values index kImportColumns, the mapping and the value array in Add, so their order must
// match kImportColumns. kAddress to kHouseNumber must also stay adjacent and in COPY order,
// because Add writes them in one loop.
enum Column : std::size_t {
    kAddress,
    kStreetName,
    kStreetType,
    kStreetQuadrant,
    kHouseNumber,
    kHouseAlpha,
    kLongitude,
    kLatitude,
    kVisitedValidated,
};

// Strips spaces and tabs only, the same set btrim is given in kAlreadyStored. The result is a view
// into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Changes A to Z only, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside that
// range, so they pass through intact, and the SQL translate call folds the same 26 letters.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The form two addresses are compared in: blanks around them and ASCII case do not count. kAlreadyStored
// applies the same rule to the stored addresses.
std::string AddressKey(std::string_view address) {
    // " 12 Main St" and "12 main st" share a key; "12  Main St" with two inner blanks has another,
    // since only the ends are trimmed.
    return AsciiLower(Trim(address));
}

// Reads a whole field as a finite number, or gives nothing. The plus sign is removed first because
// std::from_chars does not accept one.
std::optional<double> ParseCoordinate(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring end to reach the end of the text refuses "51.04N", which would otherwise read as
    // 51.04. from_chars also accepts "inf" and "nan", hence the isfinite test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Empty text means no, so a file without a visited_validated column imports its addresses as not
// validated. Unknown words give nothing, and Add refuses the line.
std::optional<bool> ParseYesNo(std::string_view text) {
    const std::string t = AsciiLower(Trim(text));
    if (t.empty() || t == "false" || t == "f" || t == "no" || t == "n" || t == "0") {
        return false;
    }
    if (t == "true" || t == "t" || t == "yes" || t == "y" || t == "1") {
        return true;
    }
    return std::nullopt;
}

// Why the database would refuse the text, or nothing.
std::optional<std::string_view> BadText(std::string_view s) {
    // A NUL byte is valid UTF-8 but PostgreSQL text cannot hold it; testing it first gives it a
    // reason of its own.
    if (s.find('\0') != std::string_view::npos) {
        return "a NUL byte";
    }
    if (!base::IsStorableText(s)) {
        return "invalid UTF-8";
    }
    return std::nullopt;
}

// COPY's text format: backslash escapes for the characters that would end a field or a row.
void AppendCopyText(std::string& out, std::string_view value) {
    // Escaping the backslash also keeps a field that literally reads \N from being loaded as null:
    // it is sent as \\N.
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

// Holds the checking state of one import: the report it shares with ImportAddresses and the
// address keys accepted so far. Mapping and report are held by reference and must outlive it.
class Importer {
  public:
    Importer(const ColumnMapping& mapping, ImportReport& report) : mapping_(mapping), report_(report) {}

    // The count covers every refusal while the list stops at kMaxReasons, so decisions must rest
    // on refused_count, not on the list's size.
    void Refuse(std::int64_t line, std::string reason) {
        ++report_.refused_count;
        if (report_.refused.size() < ImportReport::kMaxReasons) {
            report_.refused.push_back({line, std::move(reason)});
        }
    }

    // Checks one record and, when it is good, appends its staging row to out.
    void Add(std::int64_t line, const std::vector<std::string>& fields, std::string& out) {
        // The views point into fields, which must stay unchanged during the call. A column without
        // a source keeps an empty view.
        std::array<std::string_view, kImportColumnCount> value{};
        for (std::size_t c = 0; c < kImportColumnCount; ++c) {
            const int source = mapping_[c];
            if (source < 0) {
                continue;
            }
            // A record can have fewer fields than the header. With source 8 and 8 fields, the last
            // index is 7 and the line is refused, even if the column is an optional one.
            if (static_cast<std::size_t>(source) >= fields.size()) {
                Refuse(line, fmt::format("missing column {}", kImportColumns[c]));
                return;
            }
            value[c] = Trim(fields[static_cast<std::size_t>(source)]);
            if (auto bad = BadText(value[c])) {
                Refuse(line, fmt::format("{} in {}", *bad, kImportColumns[c]));
                return;
            }
        }
        for (std::size_t c = 0; c < kImportColumnCount; ++c) {
            if (ImportColumnRequired(c) && value[c].empty()) {
                Refuse(line, fmt::format("missing {}", kImportColumns[c]));
                return;
            }
        }
        const auto longitude = ParseCoordinate(value[kLongitude]);
        const auto latitude = ParseCoordinate(value[kLatitude]);
        if (!longitude || !latitude) {
            // When both numbers are bad, only the longitude is named.
            const std::size_t bad = longitude ? kLatitude : kLongitude;
            Refuse(line, fmt::format("bad number in {}: \"{}\"", kImportColumns[bad], value[bad]));
            return;
        }
        if (*longitude < -180 || *longitude > 180 || *latitude < -90 || *latitude > 90) {
            Refuse(line,
                   fmt::format("coordinates out of range: {}, {}", value[kLatitude], value[kLongitude]));
            return;
        }
        const auto validated = ParseYesNo(value[kVisitedValidated]);
        if (!validated) {
            Refuse(line, fmt::format("bad yes/no in visited_validated: \"{}\"", value[kVisitedValidated]));
            return;
        }
        std::string key = AddressKey(value[kAddress]);
        auto [first, fresh] = seen_.try_emplace(key, line);
        if (!fresh) {
            Refuse(line, fmt::format("duplicate address (also on line {})", first->second));
            return;
        }
        // Writing starts after the last check, so a refused record leaves no partial row in the
        // chunk. The fields must follow the column order of kCopyStaging.
        out += std::to_string(line);
        out += '\t';
        AppendCopyText(out, key);
        for (std::size_t c = kAddress; c <= kHouseNumber; ++c) {
            out += '\t';
            // The address list and the figures read quadrants in lower case, as the demo data has them: a
            // file's "NE" would make doors the list never shows and a second "ne" on every chart.
            AppendCopyText(out, c == kStreetQuadrant ? base::lower(value[c]) : std::string(value[c]));
        }
        out += '\t';
        if (value[kHouseAlpha].empty()) {
            // COPY's null marker, written directly because AppendCopyText would double its
            // backslash and make it ordinary text.
            out += "\\N";
        } else {
            AppendCopyText(out, value[kHouseAlpha]);
        }
        // fmt's plain {} prints the shortest digits that read back as the same double, so no
        // precision is lost on the way.
        out += fmt::format("\t{}\t{}\t{}\n", *longitude, *latitude, *validated ? "t" : "f");
    }

  private:
    const ColumnMapping& mapping_;
    ImportReport& report_;
    std::unordered_map<std::string, std::int64_t> seen_;
};

// The table is private to the connection and disappears when the transaction ends. The primary key
// relies on each staged record having a different line number.
constexpr const char* kStaging = R"(CREATE TEMP TABLE address_import (
    line bigint PRIMARY KEY, key text NOT NULL, address text NOT NULL, street_name text NOT NULL,
    street_type text NOT NULL, street_quadrant text NOT NULL, house_number text NOT NULL, house_alpha text,
    longitude double precision NOT NULL, latitude double precision NOT NULL, visited_validated boolean NOT NULL
) ON COMMIT DROP)";

constexpr const char* kCopyStaging =
    "COPY address_import (line, key, address, street_name, street_type, street_quadrant, house_number, "
    "house_alpha, longitude, latitude, visited_validated) FROM STDIN";

// The staged lines whose address is stored already, compared as AddressKey compares them.
constexpr const char* kAlreadyStored =
    "SELECT s.line FROM address_import s WHERE EXISTS (SELECT 1 FROM address_database a WHERE "
    "translate(btrim(a.address, E' \\t'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') = "
    "s.key) "
    "ORDER BY s.line";

// Takes the line numbers as one array literal: "{3,17}" deletes two rows, "{}" none.
constexpr const char* kDropLines = "DELETE FROM address_import WHERE line = ANY($1::bigint[])";

constexpr const char* kMoveStaged =
    "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
    "house_alpha, longitude, latitude, visited_validated) SELECT address, street_name, street_type, "
    "street_quadrant, house_number, house_alpha, longitude, latitude, visited_validated FROM address_import "
    "ORDER BY line";

// The import stopped with nothing stored: a line was refused while all or nothing was asked, or the file
// could not be read to its end. The report says which lines.
struct NotStored {
    // Travels as the transaction's failure, so that the work is rolled back while the report still
    // reaches the caller.
    ImportReport report;
};

}  // namespace

// Without these two a row is still complete: house_alpha becomes null and visited_validated false.
bool ImportColumnRequired(std::size_t column) {
    return column != kHouseAlpha && column != kVisitedValidated;
}

// Header names match after trimming and lower-casing, so "Latitude " is found as latitude. The
// first match wins when a name repeats, and a column without a match stays at -1.
ColumnMapping GuessMapping(const std::vector<std::string>& header) {
    ColumnMapping mapping;
    mapping.fill(-1);
    for (std::size_t c = 0; c < kImportColumnCount; ++c) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (AsciiLower(Trim(header[i])) == kImportColumns[c]) {
                mapping[c] = static_cast<int>(i);
                break;
            }
        }
    }
    return mapping;
}

std::optional<std::string> MissingImportColumn(const ColumnMapping& mapping) {
    for (std::size_t c = 0; c < kImportColumnCount; ++c) {
        if (ImportColumnRequired(c) && mapping[c] < 0) {
            return fmt::format("no file column is chosen for {}", kImportColumns[c]);
        }
    }
    return std::nullopt;
}

// Refused lines are not an error here: the caller gets a report and must look at stored to learn
// whether anything was kept. Errors are left for an incomplete mapping and for database failures.
// Progress is reported while lines are being staged, before anything is final.
pg::Result<ImportReport> ImportAddresses(pg::Pool& db, csv::Reader& reader, const ColumnMapping& mapping,
                                         ImportMode mode, const std::function<void(std::int64_t)>& progress) {
    if (auto missing = MissingImportColumn(mapping)) {
        return pg::Fail(pg::Error{pg::ErrorKind::Usage, std::move(*missing), "", ""});
    }
    const auto importFile = [&](pg::Tx& tx) -> pg::TxResult<ImportReport, NotStored> {
        ImportReport report;
        Importer importer(mapping, report);
        if (auto made = tx.Exec(kStaging); !made) {
            return base::Fail(std::move(made.error()));
        }

        // The file streams through: each chunk of checked lines goes to the server as it fills.
        std::vector<std::string> fields;
        // Kept outside the callback so that a broken file can be told from a failed COPY, as
        // CopyIn returns a pg::Error for both.
        std::optional<std::string> unreadable;
        auto copied = tx.CopyIn(kCopyStaging, [&](std::string& chunk) -> pg::Result<bool> {
            // The size is tested before each record, so a chunk can pass 262144 bytes by the last
            // record's length.
            while (chunk.size() < (256 << 10)) {
                auto more = reader.next(fields);
                if (!more) {
                    unreadable = more.error();
                    return pg::Fail(pg::Error{pg::ErrorKind::Usage, more.error(), "", ""});
                }
                if (!*more) {
                    return false;
                }
                // A blank line holds no address; it is skipped, not refused.
                if (fields.size() == 1 && Trim(fields[0]).empty()) {
                    continue;
                }
                // Counts records, refused ones included but blank lines not, so it can differ from
                // reader.line(), which the report uses.
                ++report.lines;
                importer.Add(reader.line(), fields, chunk);
                if (progress && report.lines % 10000 == 0) {
                    progress(report.lines);
                }
            }
            return true;
        });
        // Must come before the test of copied, or the unreadable file would be returned as a
        // database error without its report.
        if (unreadable) {
            importer.Refuse(reader.line(), *unreadable);
            return base::Fail(NotStored{std::move(report)});
        }
        if (!copied) {
            return base::Fail(std::move(copied.error()));
        }

        auto stored = tx.Query(kAlreadyStored);
        if (!stored) {
            return base::Fail(std::move(stored.error()));
        }
        std::string lines = "{";
        for (auto row : *stored) {
            std::int64_t line = 0;
            if (auto read = row.Scan(line); !read) {
                return base::Fail(std::move(read.error()));
            }
            importer.Refuse(line, "duplicate address (already stored)");
            // The opening brace alone has size 1, so the first number gets no comma: "{", "{3",
            // "{3,17".
            lines += (lines.size() > 1 ? "," : "") + std::to_string(line);
        }
        lines += "}";
        // Refusals found by the query were appended after those found while reading; sorting puts
        // both kinds in file order.
        std::sort(report.refused.begin(), report.refused.end(),
                  [](const RefusedLine& a, const RefusedLine& b) { return a.line < b.line; });
        // Decided only now, so the report of a stopped import also names the addresses already
        // stored.
        if (mode == ImportMode::AllOrNothing && report.refused_count > 0) {
            return base::Fail(NotStored{std::move(report)});
        }
        if (auto dropped = tx.Exec(kDropLines, {lines}); !dropped) {
            return base::Fail(std::move(dropped.error()));
        }
        auto inserted = tx.Exec(kMoveStaged);
        if (!inserted) {
            return base::Fail(std::move(inserted.error()));
        }
        report.imported = *inserted;
        report.stored = true;
        return report;
    };
    // The file streams through once: a second run would find it read.
    auto imported = db.InTx(importFile, pg::Rerun::Never);
    if (imported) {
        return std::move(*imported);
    }
    // Turns the rolled-back import into an ordinary result; what remains below is a database
    // error.
    if (auto* notStored = std::get_if<NotStored>(&imported.error())) {
        return std::move(notStored->report);
    }
    return pg::Fail(std::get<pg::Error>(std::move(imported.error())));
}

}  // namespace models
