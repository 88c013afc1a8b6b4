// What the doors said: the poll answers of the admin's volunteers added up by quadrant and by street, and
// the responses and appointments as CSV files of any size.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "csv/csv.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/visits.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/results.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"
#include "web/spool.h"

namespace handlers {

namespace {

// The figures as templates read them, added to the group's names.
tmpl::Map FiguresValue(const models::Figures& figures, tmpl::Map out) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
        out.set(models::kFigureNames[i], figures[i]);
    }
    return out;
}

std::vector<tmpl::Value> GroupValues(std::vector<models::FigureGroup>& groups, bool streets) {
    std::vector<tmpl::Value> values;
    values.reserve(groups.size());
    for (models::FigureGroup& group : groups) {
        tmpl::Map names;
        names.set("Quadrant", std::move(group.quadrant));
        if (streets) {
            names.set("StreetName", std::move(group.streetName));
            names.set("StreetType", std::move(group.streetType));
        }
        values.emplace_back(FiguresValue(group.figures, std::move(names)));
    }
    return values;
}

// A column of an export. A number column holds a number of our own (an id or a bigint count), digits with
// at most a leading minus, which a spreadsheet reads as that number and never as a formula, so it is written
// as it is: a negative sign count stays a number. Every other column is text someone typed or imported.
struct CsvColumn {
    std::string_view name;
    bool number = false;
};

// Writes a CSV export page by page into an unlinked file and answers with it, so any size costs one page
// of memory. By default the file is for spreadsheets: a text cell that would start a formula gets a single
// quote in front. `?raw=1` writes every cell as stored, for tools that read the file back.
void SendCsv(web::ResponseWriter& w, web::Request& r, std::string_view filename,
             const std::vector<CsvColumn>& columns, models::CsvExport which) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    const bool raw = r.query().get("raw") == "1";
    std::vector<std::string_view> header;
    std::vector<bool> numbers;
    for (const CsvColumn& column : columns) {
        header.push_back(column.name);
        numbers.push_back(column.number);
    }
    auto opened = web::open_temp_file();
    if (!opened) {
        logging::Line("Export error:", opened.error());
        web::Error(w, "Export failed", 500);
        return;
    }
    base::Fd fd = std::move(*opened);
    std::string out;
    csv::AppendRecord(out, header);
    std::uint64_t size = 0;
    std::int64_t after = 0;
    for (;;) {
        auto page = models::ReadExportPage(*models::DB, which, admin, after);
        if (!page) {
            logging::Line("Export error:", page.error());
            web::Error(w, "Export failed", 500);
            return;
        }
        after = page->lastKey;
        for (const std::vector<std::string>& record : page->records) {
            const std::vector<std::string_view> fields(record.begin(), record.end());
            if (raw) {
                csv::AppendRecord(out, fields);
            } else {
                csv::AppendSpreadsheetRecord(out, fields, numbers);
            }
        }
        const bool last = page->records.empty();
        if (!out.empty()) {
            if (::write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                logging::Line("Export error:", "could not write the temporary file");
                web::Error(w, "Export failed", 500);
                return;
            }
            size += out.size();
            out.clear();
        }
        if (last) {
            break;
        }
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    w.header().set("Cache-Control", "no-store");
    w.send_file(std::move(fd), size);
}

}  // namespace

void ResultsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    tmpl::Map data = AdminPageData(r, "Results", "results");

    auto grouped = models::ResultFigures(*models::DB, admin);
    auto donated = models::ResultsTotalDonations(*models::DB);
    if (!grouped) {
        logging::Line("Results query error:", grouped.error());
        web::Error(w, "Could not load results", 500);
        return;
    }
    if (!donated) {
        logging::Line("Donation query error:", donated.error());
    }
    data.set("Totals", FiguresValue(grouped->totals, tmpl::Map()));
    data.set("Quadrants", tmpl::Value::list(GroupValues(grouped->quadrants, false)));
    data.set("Streets", tmpl::Value::list(GroupValues(grouped->streets, true)));
    data.set("StreetsShown", models::kStreetsShown);
    data.set("TotalDonations", donated.value_or(0.0));
    // Where visits were recorded: a check for the organiser, left out when it cannot be read.
    if (auto checks = DistanceCheckData(admin); checks) {
        data.set("DistanceChecks", std::move(*checks));
    }
    utils::Render(w, "results/results.html", data);
}

void ResponsesCsvHandler(web::ResponseWriter& w, web::Request& r) {
    SendCsv(w, r, "poll-responses.csv",
            {{"response_id", true},
             {"address"},
             {"street_name"},
             {"street_type"},
             {"street_quadrant"},
             {"house_number"},
             {"house_alpha"},
             {"volunteer"},
             {"postal_code"},
             {"voted_before"},
             {"would_vote_again"},
             {"lawn_signs", true},
             {"banner_signs", true},
             {"thoughts"}},
            models::CsvExport::Responses);
}

void AppointmentsCsvHandler(web::ResponseWriter& w, web::Request& r) {
    SendCsv(w, r, "appointments.csv",
            {{"appointment_id", true},
             {"date"},
             {"time"},
             {"volunteer"},
             {"volunteer_email"},
             {"address"},
             {"street_quadrant"},
             {"poll_taken"}},
            models::CsvExport::Appointments);
}

}  // namespace handlers
