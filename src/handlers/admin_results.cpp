// What the doors said: the poll answers of the admin's volunteers added up by quadrant and by street, and
// the responses and appointments as CSV files of any size.

#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "csv/csv.h"
#include "handlers/admin_page.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"
#include "web/spool.h"

namespace handlers {

namespace {

// Answers count for the admin's own volunteers and team leads, active or not: their work stays theirs.
constexpr std::string_view kMine =
    "p.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1)";

constexpr std::string_view kFrom =
    "FROM poll_response r JOIN poll p ON p.poll_id = r.poll_id JOIN address_database a ON a.address_id = "
    "p.address_id";

// The streets shown on the page; the CSV export has every response.
constexpr int kStreetsShown = 100;

constexpr std::array<std::string_view, 9> kFigureNames = {"Responses",    "VotedYes",  "VotedNo",
                                                          "VotedUnknown", "AgainYes",  "AgainNo",
                                                          "AgainUnknown", "LawnSigns", "BannerSigns"};

// Reads the figure columns that start at column `first` into a map named as templates read them.
pg::Result<tmpl::Map> Figures(const pg::Row& row, int first, tmpl::Map out) {
    for (std::size_t i = 0; i < kFigureNames.size(); ++i) {
        std::int64_t n = 0;
        if (auto read = row.Read(first + static_cast<int>(i), n); !read) {
            return pg::Fail(read.error());
        }
        out.set(kFigureNames[i], n);
    }
    return out;
}

// The figures of one street in results_street: db/schema.sql keeps them by triggers as answers, polls,
// addresses and volunteer links change, so a view reads a row per street instead of every answer.
constexpr std::string_view kSums =
    "responses, voted_yes, voted_no, voted_unknown, again_yes, again_no, again_unknown, lawn_signs, "
    "banner_signs";

// Every figure of the page: the total (level 3) and each quadrant (level 2) added up over the admin's
// streets, and the streets with the most responses (level 0) read in the order of results_street_rank_idx.
const std::string kGroupedSql = fmt::format(
    "SELECT * FROM ((SELECT 2 + GROUPING(street_quadrant) AS level, street_quadrant, NULL, NULL, "
    "0::bigint AS rank, COALESCE(sum(responses), 0), COALESCE(sum(voted_yes), 0), "
    "COALESCE(sum(voted_no), 0), COALESCE(sum(voted_unknown), 0), COALESCE(sum(again_yes), 0), "
    "COALESCE(sum(again_no), 0), COALESCE(sum(again_unknown), 0), COALESCE(sum(lawn_signs), 0), "
    "COALESCE(sum(banner_signs), 0) FROM results_street WHERE admin_id = $1 "
    "GROUP BY GROUPING SETS ((), (street_quadrant))) "
    "UNION ALL (SELECT 0, street_quadrant, street_name, street_type, "
    "row_number() OVER (ORDER BY responses DESC, street_name, street_type, street_quadrant), {0} "
    "FROM results_street WHERE admin_id = $1 "
    "ORDER BY responses DESC, street_name, street_type, street_quadrant LIMIT {1})) figures "
    "ORDER BY level DESC, rank, street_quadrant",
    kSums, kStreetsShown);

// Columns of kGroupedSql before the figures: level, the three names, rank.
constexpr int kGroupedKeys = 5;

struct GroupedFigures {
    tmpl::Map totals;
    std::vector<tmpl::Value> quadrants;
    std::vector<tmpl::Value> streets;
};

pg::Result<GroupedFigures> Grouped(std::int64_t admin) {
    auto rows = models::DB->Query(kGroupedSql, {admin});
    if (!rows) {
        return pg::Fail(rows.error());
    }
    GroupedFigures out;
    for (auto row : *rows) {
        std::int64_t level = 0;
        if (auto read = row.Read(0, level); !read) {
            return pg::Fail(read.error());
        }
        tmpl::Map group;
        if (level < 3) {
            group.set("Quadrant", row.Text(1));
        }
        if (level == 0) {
            group.set("StreetName", row.Text(2));
            group.set("StreetType", row.Text(3));
        }
        auto figures = Figures(row, kGroupedKeys, std::move(group));
        if (!figures) {
            return pg::Fail(figures.error());
        }
        if (level == 3) {
            out.totals = std::move(*figures);
        } else {
            (level == 2 ? out.quadrants : out.streets).emplace_back(std::move(*figures));
        }
    }
    return out;
}

// Writes a CSV export page by page into an unlinked file and answers with it, so any size costs one page
// of memory. Each page query takes $1 = the admin and $2 = the last key written, and gives the key first.
void SendCsv(web::ResponseWriter& w, std::string_view filename, const std::vector<std::string_view>& header,
             std::string_view page_sql, std::int64_t admin) {
    std::string error;
    base::Fd fd(web::open_temp_file(error));
    if (!fd) {
        logging::Line("Export error:", error);
        web::Error(w, "Export failed", 500);
        return;
    }
    std::string out;
    csv::AppendRecord(out, header);
    std::uint64_t size = 0;
    std::int64_t after = 0;
    for (;;) {
        auto rows = models::DB->Query(page_sql, {admin, after});
        if (!rows) {
            logging::Line("Export error:", rows.error());
            web::Error(w, "Export failed", 500);
            return;
        }
        for (auto row : *rows) {
            if (auto key = row.Read(0, after); !key) {
                logging::Line("Export error:", key.error());
                web::Error(w, "Export failed", 500);
                return;
            }
            std::vector<std::string_view> fields;
            for (int c = 1; c < row.columns(); ++c) {
                fields.push_back(row.Text(c));
            }
            csv::AppendRecord(out, fields);
        }
        const bool last = rows->empty();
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

std::string YesNo(std::string_view column) {
    return fmt::format("CASE WHEN {0} IS NULL THEN '' WHEN {0} THEN 'yes' ELSE 'no' END", column);
}

}  // namespace

void ResultsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = models::GetCurrentUserID(w, r);
    tmpl::Map data = AdminPageData(r, "Results", "results");

    auto grouped = Grouped(admin);
    double donations = 0;
    auto donated =
        models::DB->QueryRow("SELECT COALESCE(SUM(amount_donated), 0) FROM poll_responce").Scan(donations);
    if (!grouped) {
        logging::Line("Results query error:", grouped.error());
        web::Error(w, "Could not load results", 500);
        return;
    }
    if (!donated) {
        logging::Line("Donation query error:", donated.error());
    }
    data.set("Totals", std::move(grouped->totals));
    data.set("Quadrants", tmpl::Value::list(std::move(grouped->quadrants)));
    data.set("Streets", tmpl::Value::list(std::move(grouped->streets)));
    data.set("StreetsShown", kStreetsShown);
    data.set("TotalDonations", donations);
    utils::Render(w, "results/results.html", data);
}

void ResponsesCsvHandler(web::ResponseWriter& w, web::Request& r) {
    SendCsv(
        w, "poll-responses.csv",
        {"response_id", "address", "street_name", "street_type", "street_quadrant", "house_number",
         "house_alpha", "volunteer", "postal_code", "voted_before", "would_vote_again", "lawn_signs",
         "banner_signs", "thoughts"},
        fmt::format("SELECT r.poll_response_id, r.poll_response_id, a.address, a.street_name, a.street_type, "
                    "a.street_quadrant, a.house_number, COALESCE(a.house_alpha, ''), u.first_name || ' ' || "
                    "u.last_name, r.respondent_postal_code, {}, {}, r.question3_lawn_signs, "
                    "r.question4_banner_signs, r.question5_thoughts {} JOIN users u ON u.user_id = p.user_id "
                    "WHERE {} AND r.poll_response_id > $2 ORDER BY r.poll_response_id LIMIT 5000",
                    YesNo("r.question1_voted_before"), YesNo("r.question2_vote_again"), kFrom, kMine),
        models::GetCurrentUserID(w, r));
}

void AppointmentsCsvHandler(web::ResponseWriter& w, web::Request& r) {
    SendCsv(
        w, "appointments.csv",
        {"appointment_id", "date", "time", "volunteer", "volunteer_email", "address", "street_quadrant",
         "poll_taken"},
        "SELECT ap.sched_id, ap.sched_id, to_char(ap.appointment_date, 'YYYY-MM-DD'), "
        "to_char(ap.appointment_time, 'HH24:MI'), u.first_name || ' ' || u.last_name, u.email, a.address, "
        "a.street_quadrant, CASE WHEN EXISTS (SELECT 1 FROM poll p JOIN poll_response r ON r.poll_id = "
        "p.poll_id WHERE p.address_id = ap.address_id AND p.user_id = ap.user_id) THEN 'yes' ELSE 'no' END "
        "FROM appointment ap JOIN users u ON u.user_id = ap.user_id JOIN address_database a ON a.address_id "
        "= "
        "ap.address_id WHERE ap.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1) "
        "AND ap.sched_id > $2 ORDER BY ap.sched_id LIMIT 5000",
        models::GetCurrentUserID(w, r));
}

}  // namespace handlers
