#include "models/results.h"

#include <string>
#include <utility>

namespace models {
namespace {

// Every figure of the page: the total (level 3) and each quadrant (level 2) added up over the admin's
// streets, and the streets with the most responses (level 0) read in the order of results_street_rank_idx.
// results_street keeps the figures of a street by triggers (db/schema.sql) as answers, polls, addresses and
// volunteer links change, so a view reads a row per street instead of every answer. The LIMIT is
// kStreetsShown.
constexpr const char* kGroupedFigures =
    "SELECT * FROM ((SELECT 2 + GROUPING(street_quadrant) AS level, street_quadrant, NULL, NULL, 0::bigint "
    "AS "
    "rank, COALESCE(sum(responses), 0), COALESCE(sum(voted_yes), 0), COALESCE(sum(voted_no), 0), "
    "COALESCE(sum(voted_unknown), 0), COALESCE(sum(again_yes), 0), COALESCE(sum(again_no), 0), "
    "COALESCE(sum(again_unknown), 0), COALESCE(sum(lawn_signs), 0), COALESCE(sum(banner_signs), 0) FROM "
    "results_street WHERE admin_id = $1 GROUP BY GROUPING SETS ((), (street_quadrant))) UNION ALL (SELECT 0, "
    "street_quadrant, street_name, street_type, row_number() OVER (ORDER BY responses DESC, street_name, "
    "street_type, street_quadrant), responses, voted_yes, voted_no, voted_unknown, again_yes, again_no, "
    "again_unknown, lawn_signs, banner_signs FROM results_street WHERE admin_id = $1 ORDER BY responses "
    "DESC, "
    "street_name, street_type, street_quadrant LIMIT 100)) figures ORDER BY level DESC, rank, "
    "street_quadrant";

// Columns of kGroupedFigures before the figures: level, the three names, rank.
constexpr int kGroupedKeys = 5;

constexpr const char* kTotalDonations = "SELECT COALESCE(SUM(amount_donated), 0) FROM poll_responce";

// The exports take $1 = the admin and give the key first, then the record's fields, in key order. Each is
// read through one cursor, a batch at a time, so the join is made once for the whole file and memory holds
// one batch. Whether an appointment's poll was answered is asked of each appointment (OFFSET 0 keeps it a
// probe of the poll index): hashing every answer instead would cost more than the admin's whole file.
constexpr const char* kResponsesExport =
    "SELECT r.poll_response_id, r.poll_response_id, a.address, a.street_name, a.street_type, "
    "a.street_quadrant, a.house_number, COALESCE(a.house_alpha, ''), u.first_name || ' ' || u.last_name, "
    "r.respondent_postal_code, CASE WHEN r.question1_voted_before IS NULL THEN '' WHEN "
    "r.question1_voted_before THEN 'yes' ELSE 'no' END, CASE WHEN r.question2_vote_again IS NULL THEN '' "
    "WHEN r.question2_vote_again THEN 'yes' ELSE 'no' END, r.question3_lawn_signs, r.question4_banner_signs, "
    "r.question5_thoughts FROM poll_response r JOIN poll p ON p.poll_id = r.poll_id JOIN address_database a "
    "ON a.address_id = p.address_id JOIN users u ON u.user_id = p.user_id WHERE p.user_id IN (SELECT "
    "volunteer_id FROM admin_volunteers WHERE admin_id = $1) ORDER BY r.poll_response_id";

constexpr const char* kAppointmentsExport =
    "SELECT ap.sched_id, ap.sched_id, to_char(ap.appointment_date, 'YYYY-MM-DD'), "
    "to_char(ap.appointment_time, 'HH24:MI'), u.first_name || ' ' || u.last_name, u.email, a.address, "
    "a.street_quadrant, CASE WHEN EXISTS (SELECT 1 FROM poll p JOIN poll_response r ON r.poll_id = p.poll_id "
    "WHERE p.address_id = ap.address_id AND p.user_id = ap.user_id OFFSET 0) THEN 'yes' ELSE 'no' END FROM "
    "appointment ap JOIN users u ON u.user_id = ap.user_id JOIN address_database a ON a.address_id = "
    "ap.address_id WHERE ap.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1) ORDER "
    "BY ap.sched_id";

// The planner costs a cursor for its first tenth by default; an export reads all of it.
constexpr const char* kWholeCursor = "SET LOCAL cursor_tuple_fraction = 1";
constexpr const char* kFetchExport = "FETCH 5000 FROM export";

pg::Result<Figures> ReadFigures(const pg::Row& row, int first) {
    Figures figures{};
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if (auto read = row.Read(first + static_cast<int>(i), figures[i]); !read) {
            return pg::Fail(std::move(read.error()));
        }
    }
    return figures;
}

}  // namespace

pg::Result<GroupedFigures> ResultFigures(pg::Pool& db, std::int64_t admin) {
    auto rows = db.Query(kGroupedFigures, {admin}, pg::Effect::ReadsOnly);
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    GroupedFigures out;
    for (auto row : *rows) {
        std::int64_t level = 0;
        if (auto read = row.Read(0, level); !read) {
            return pg::Fail(std::move(read.error()));
        }
        auto figures = ReadFigures(row, kGroupedKeys);
        if (!figures) {
            return pg::Fail(std::move(figures.error()));
        }
        if (level == 3) {
            out.totals = *figures;
            continue;
        }
        FigureGroup group{std::string(row.Text(1)), "", "", *figures};
        if (level == 0) {
            group.streetName = row.Text(2);
            group.streetType = row.Text(3);
        }
        (level == 2 ? out.quadrants : out.streets).push_back(std::move(group));
    }
    return out;
}

pg::Result<double> ResultsTotalDonations(pg::Pool& db) {
    double total = 0;
    if (auto read = db.QueryRow(kTotalDonations, {}, pg::Effect::ReadsOnly).Scan(total); !read) {
        return pg::Fail(std::move(read.error()));
    }
    return total;
}

pg::Result<bool> StreamExport(pg::Pool& db, CsvExport which, std::int64_t admin, const ExportSink& sink) {
    // Rows already written out cannot be taken back: a transaction that lost its connection is not run again.
    return db.InTx(
        [&](pg::Tx& tx) -> pg::Result<bool> {
            if (auto set = tx.Exec(kWholeCursor); !set) {
                return pg::Fail(std::move(set.error()));
            }
            const std::string declare =
                std::string("DECLARE export NO SCROLL CURSOR FOR ") +
                (which == CsvExport::Responses ? kResponsesExport : kAppointmentsExport);
            if (auto declared = tx.Exec(declare, {admin}); !declared) {
                return pg::Fail(std::move(declared.error()));
            }
            for (;;) {
                auto rows = tx.Query(kFetchExport);
                if (!rows) {
                    return pg::Fail(std::move(rows.error()));
                }
                ExportPage page;
                page.records.reserve(rows->size());
                for (auto row : *rows) {
                    if (auto key = row.Read(0, page.lastKey); !key) {
                        return pg::Fail(std::move(key.error()));
                    }
                    std::vector<std::string>& fields = page.records.emplace_back();
                    fields.reserve(static_cast<std::size_t>(row.columns() - 1));
                    for (int c = 1; c < row.columns(); ++c) {
                        fields.emplace_back(row.Text(c));
                    }
                }
                if (page.records.empty()) {
                    return true;
                }
                if (!sink(page)) {
                    return false;
                }
            }
        },
        pg::Rerun::Never);
}

}  // namespace models
