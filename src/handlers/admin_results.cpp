// What the doors said: the poll answers of the admin's volunteers added up by quadrant and by street, and
// the responses and appointments as CSV files of any size.

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "csv/csv.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/questions.h"
#include "handlers/session_user.h"
#include "handlers/visits.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/questions.h"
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

// Reads the page of an export after the key `after`.
using PageReader = std::function<pg::Result<models::ExportPage>(std::int64_t after)>;

// Hands an export's records to the sink a batch at a time: true once all went, false when the sink stopped.
using RecordSource = std::function<pg::Result<bool>(const models::ExportSink& sink)>;

// The records of a paged export, page after page until an empty one.
RecordSource Paged(PageReader readPage) {
    return [readPage = std::move(readPage)](const models::ExportSink& sink) -> pg::Result<bool> {
        std::int64_t after = 0;
        for (;;) {
            auto page = readPage(after);
            if (!page) {
                return pg::Fail(std::move(page.error()));
            }
            if (page->records.empty()) {
                return true;
            }
            if (!sink(*page)) {
                return false;
            }
            after = page->lastKey;
        }
    };
}

// Writes a CSV export batch by batch into an unlinked file and answers with it, so any size costs one batch
// of memory. By default the file is for spreadsheets: a text cell that would start a formula gets a single
// quote in front. `?raw=1` writes every cell as stored, for tools that read the file back.
void SendCsv(web::ResponseWriter& w, web::Request& r, std::string_view filename,
             const std::vector<CsvColumn>& columns, const RecordSource& source) {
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
    // Headers are text cells too: a question's text heads its column.
    if (raw) {
        csv::AppendRecord(out, header);
    } else {
        csv::AppendSpreadsheetRecord(out, header, {});
    }
    std::uint64_t size = 0;
    // The header goes out with the first batch; a file with no records is the header alone.
    auto writeOut = [&] {
        if (out.empty()) {
            return true;
        }
        if (::write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            return false;
        }
        size += out.size();
        out.clear();
        return true;
    };
    auto read = source([&](const models::ExportPage& batch) {
        for (const std::vector<std::string>& record : batch.records) {
            const std::vector<std::string_view> fields(record.begin(), record.end());
            if (raw) {
                csv::AppendRecord(out, fields);
            } else {
                csv::AppendSpreadsheetRecord(out, fields, numbers);
            }
        }
        return writeOut();
    });
    if (!read) {
        logging::Line("Export error:", read.error());
        web::Error(w, "Export failed", 500);
        return;
    }
    if (!*read || !writeOut()) {
        logging::Line("Export error:", "could not write the temporary file");
        web::Error(w, "Export failed", 500);
        return;
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    w.header().set("Cache-Control", "no-store");
    w.send_file(std::move(fd), size);
}

RecordSource ExportOf(web::ResponseWriter& w, web::Request& r, models::CsvExport which) {
    return [which, admin = GetCurrentUserID(w, r)](const models::ExportSink& sink) {
        // An export is a report of the moment: an answer stored a moment ago on the primary may be missing.
        return models::StreamExport(*models::ReadDB, which, admin, sink);
    };
}

// The figures of the admin's own questions as the results page reads them.
std::vector<tmpl::Value> QuestionValues(std::vector<models::QuestionFigures>& figures) {
    std::vector<tmpl::Value> out;
    for (models::QuestionFigures& f : figures) {
        tmpl::Map q;
        q.set("ID", f.question.id);
        q.set("Prompt", std::move(f.question.prompt));
        q.set("Kind", std::string(models::QuestionKindName(f.question.kind)));
        q.set("Active", f.question.active);
        q.set("Answers", f.answers);
        q.set("Average", std::move(f.average));
        std::vector<tmpl::Value> overall;
        for (models::AnswerCount& c : f.overall) {
            tmpl::Map count;
            count.set("Answer", std::move(c.answer));
            count.set("Count", c.count);
            overall.emplace_back(std::move(count));
        }
        q.set("Overall", tmpl::Value::list(std::move(overall)));
        std::vector<tmpl::Value> streets;
        for (models::StreetAnswers& s : f.streets) {
            tmpl::Map street;
            street.set("Quadrant", std::move(s.quadrant));
            street.set("StreetName", std::move(s.streetName));
            street.set("StreetType", std::move(s.streetType));
            street.set("Answers", s.answers);
            std::vector<tmpl::Value> counts(s.counts.begin(), s.counts.end());
            street.set("Counts", tmpl::Value::list(std::move(counts)));
            streets.emplace_back(std::move(street));
        }
        q.set("Streets", tmpl::Value::list(std::move(streets)));
        out.emplace_back(std::move(q));
    }
    return out;
}

}  // namespace

void ResultsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    tmpl::Map data = AdminPageData(r, "Results", "results");

    // Figures for watching the campaign, never read back right after a write: the standby's lag of a moment
    // may leave out the newest answers.
    auto grouped = models::ResultFigures(*models::ReadDB, admin);
    auto donated = models::ResultsTotalDonations(*models::ReadDB);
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
    // The campaign's own questions, from the standby like the figures above; a failed read leaves the rest of
    // the page as it was.
    auto questions = models::QuestionResults(*models::ReadDB, admin);
    if (!questions) {
        logging::Line("Questions query error:", questions.error());
    }
    std::vector<models::QuestionFigures> none;
    data.set("Questions", tmpl::Value::list(QuestionValues(questions ? *questions : none)));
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
            ExportOf(w, r, models::CsvExport::Responses));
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
            ExportOf(w, r, models::CsvExport::Appointments));
}

void QuestionsCsvHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto questions = models::ListQuestions(*models::DB, admin);
    if (!questions) {
        logging::Line("Export error:", questions.error());
        web::Error(w, "Export failed", 500);
        return;
    }
    // Each column is headed by its question, which the admin typed: text like any other cell.
    std::vector<CsvColumn> columns{{"response_id", true}};
    for (const models::Question& q : *questions) {
        columns.push_back({q.prompt});
    }
    SendCsv(w, r, "poll-questions.csv", columns, Paged([&](std::int64_t after) {
                // As the other exports: a report of the moment, which may miss an answer stored a moment ago.
                return models::ReadQuestionsExportPage(*models::ReadDB, admin, after, *questions);
            }));
}

}  // namespace handlers
