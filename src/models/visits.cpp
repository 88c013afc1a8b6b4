/*
 * Records what volunteers found at doors and answers questions about it from PostgreSQL: a
 * volunteer's door history, an admin's do-not-knock list, revisit candidates and distance checks.
 * Most of the logic sits in the SQL constants; the functions bind parameters, read rows in the
 * order the query selects them and fold grouped rows into one entry per door. The visit tables may
 * be absent, and many of the functions turn PostgreSQL's undefined-table error into a "not
 * offered" or empty result instead of a failure. Reads from the pool go through EachRow and
 * ListRows or query it directly, while changes to the do-not-knock list share ChangeOne.
 * RevisitDoors and ClearKnockedAppointments work in the caller's transaction and share one
 * predicate, so they agree on which appointments are finished.
 */
#include "models/visits.h"

#include <utility>

#include <fmt/format.h>

namespace models {
namespace {

// PostgreSQL's "undefined table": a database made before the visit tables.
constexpr const char* kUndefinedTable = "42P01";

// An appointment of any date counts, so a volunteer can still record a visit after the
// appointment's day has passed, as long as the row exists.
constexpr const char* kHoldsDoor =
    "SELECT EXISTS (SELECT 1 FROM appointment WHERE address_id = $1 AND user_id = $2)";

// A submission_id that is already stored makes this insert nothing instead of failing, so the
// affected row count tells a new visit from a repeat.
constexpr const char* kInsertVisit =
    "INSERT INTO visit (address_id, user_id, outcome, note, come_back_at, latitude, longitude, accuracy, "
    "submission_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9, '')) ON CONFLICT (submission_id) DO "
    "NOTHING";

// confirmed_by stays NULL, so the row is only a request until an admin confirms it. A door already
// on the list keeps its row, including its reason and any confirmation.
constexpr const char* kRequestDoNotKnock =
    "INSERT INTO do_not_knock (address_id, reason, requested_by) VALUES ($1, $2, $3) ON CONFLICT "
    "(address_id) "
    "DO NOTHING";

// to_regclass gives NULL for a missing table instead of raising an error, so the question can be
// asked without a failing statement.
constexpr const char* kVisitsOffered = "SELECT to_regclass('visit') IS NOT NULL";

constexpr const char* kPositionsKept = "SELECT to_regclass('response_position') IS NOT NULL";

constexpr const char* kInsertResponsePosition =
    "INSERT INTO response_position (poll_response_id, latitude, longitude, accuracy) VALUES ($1, $2, $3, $4)";

// Each door's knocks grouped by outcome, oldest group first; a stored poll answer is a knock that spoke, at
// no known time, counted as the latest. The knocks are the user's and those of the volunteers of the user's
// admins, so a door handed on for a revisit comes with its history.
constexpr const char* kDoorHistory =
    "WITH doors AS (SELECT DISTINCT address_id FROM appointment WHERE user_id = $1), crew AS (SELECT "
    "$1::integer AS user_id UNION SELECT t.volunteer_id FROM admin_volunteers m JOIN admin_volunteers t ON "
    "t.admin_id = m.admin_id WHERE m.volunteer_id = $1), knocks AS (SELECT v.address_id, v.outcome, "
    "v.visited_at FROM visit v JOIN doors d ON d.address_id = v.address_id JOIN crew c ON c.user_id = "
    "v.user_id UNION ALL SELECT p.address_id, 'spoke', NULL FROM poll p JOIN doors d ON d.address_id = "
    "p.address_id JOIN crew c ON c.user_id = p.user_id JOIN poll_response pr ON pr.poll_id = p.poll_id) "
    "SELECT d.address_id, k.outcome, count(k.outcome), COALESCE(to_char(max(k.visited_at), 'Dy HH24:MI'), "
    "''), COALESCE(bool_or(k.visited_at::date = current_date), false) FROM doors d LEFT JOIN knocks k ON "
    "k.address_id = d.address_id GROUP BY d.address_id, k.outcome ORDER BY d.address_id, "
    "bool_or(k.visited_at IS NULL) AND k.outcome IS NOT NULL, max(k.visited_at) NULLS FIRST";

// Requests still waiting for confirmation are left out, so a volunteer is warned only about
// confirmed doors.
constexpr const char* kDoorsNotToKnock =
    "SELECT k.address_id, k.reason FROM do_not_knock k WHERE k.confirmed_by IS NOT NULL AND k.address_id IN "
    "(SELECT address_id FROM appointment WHERE user_id = $1)";

// The doors the admin marked, and those the admin's volunteers asked for.
constexpr const char* kListDoNotKnock =
    "SELECT k.address_id, a.address, k.reason, k.confirmed_by IS NOT NULL, COALESCE(u.first_name || ' ' || "
    "u.last_name, '') FROM do_not_knock k JOIN address_database a ON a.address_id = k.address_id LEFT JOIN "
    "users u ON u.user_id = k.requested_by WHERE k.confirmed_by = $1 OR EXISTS (SELECT 1 FROM "
    "admin_volunteers av WHERE av.admin_id = $1 AND av.volunteer_id = k.requested_by) ORDER BY a.address, "
    "k.address_id";

// A door the admin may mark: one that exists and that no other admin's volunteer holds.
constexpr const char* kMarkDoNotKnock =
    "INSERT INTO do_not_knock (address_id, reason, confirmed_by) SELECT a.address_id, $2, $3 FROM "
    "address_database a WHERE a.address_id = $1 AND NOT EXISTS (SELECT 1 FROM appointment ap WHERE "
    "ap.address_id = a.address_id AND NOT EXISTS (SELECT 1 FROM admin_volunteers av WHERE av.admin_id = $3 "
    "AND "
    "av.volunteer_id = ap.user_id)) ON CONFLICT (address_id) DO UPDATE SET reason = EXCLUDED.reason, "
    "confirmed_by = EXCLUDED.confirmed_by, marked_at = now()";

// An admin can confirm a request made by one of their own volunteers, or a door they already
// confirmed. The second case makes a repeated confirmation match its row again and succeed.
constexpr const char* kConfirmDoNotKnock =
    "UPDATE do_not_knock k SET confirmed_by = $2 WHERE k.address_id = $1 AND (k.confirmed_by = $2 OR EXISTS "
    "(SELECT 1 FROM admin_volunteers av WHERE av.admin_id = $2 AND av.volunteer_id = k.requested_by))";

// Removes the whole row, so the same statement turns down a pending request and lifts a confirmed
// mark.
constexpr const char* kLiftDoNotKnock =
    "DELETE FROM do_not_knock k WHERE k.address_id = $1 AND (k.confirmed_by = $2 OR EXISTS (SELECT 1 FROM "
    "admin_volunteers av WHERE av.admin_id = $2 AND av.volunteer_id = k.requested_by))";

// Not limited to one admin: a door confirmed by any admin is returned.
constexpr const char* kDoNotKnockAmong =
    "SELECT address_id, reason FROM do_not_knock WHERE confirmed_by IS NOT NULL AND address_id = ANY "
    "($1::integer[])";

// The groups of one door come with the oldest latest-knock first, the order AdminDoorHistory
// relies on when it puts each new part in front.
constexpr const char* kAdminDoorHistory =
    "SELECT v.address_id, v.outcome, count(*), to_char(max(v.visited_at), 'Dy HH24:MI') FROM visit v JOIN "
    "admin_volunteers av ON av.volunteer_id = v.user_id AND av.admin_id = $1 WHERE v.address_id = ANY "
    "($2::integer[]) GROUP BY v.address_id, v.outcome ORDER BY v.address_id, max(v.visited_at)";

// The great-circle distance in metres from the door to where the knock or the answer was recorded.
constexpr const char* kDistanceChecks =
    "WITH recorded AS (SELECT v.user_id, v.address_id, v.latitude, v.longitude, v.accuracy FROM visit v "
    "WHERE "
    "v.latitude IS NOT NULL UNION ALL SELECT p.user_id, p.address_id, rp.latitude, rp.longitude, rp.accuracy "
    "FROM response_position rp JOIN poll_response pr ON pr.poll_response_id = rp.poll_response_id JOIN poll "
    "p "
    "ON p.poll_id = pr.poll_id), measured AS (SELECT r.user_id, r.accuracy, 2 * 6371000 * asin(least(1, "
    "sqrt(power(sin(radians(r.latitude - a.latitude) / 2), 2) + cos(radians(a.latitude)) * "
    "cos(radians(r.latitude)) * power(sin(radians(r.longitude - a.longitude) / 2), 2)))) AS metres FROM "
    "recorded r JOIN address_database a ON a.address_id = r.address_id) SELECT u.first_name || ' ' || "
    "u.last_name, count(*), count(*) FILTER (WHERE m.metres > $2 AND m.accuracy < m.metres) FROM measured m "
    "JOIN admin_volunteers av ON av.volunteer_id = m.user_id AND av.admin_id = $1 JOIN users u ON u.user_id "
    "= "
    "m.user_id GROUP BY u.user_id, u.first_name, u.last_name ORDER BY 1, u.user_id";

// An appointment of an earlier day at which its volunteer knocked: done, so a revisit may take its place.
constexpr const char* kKnockedAppointment =
    "ap.appointment_date < current_date AND EXISTS (SELECT 1 FROM visit v WHERE v.address_id = ap.address_id "
    "AND v.user_id = ap.user_id)";

// Per door: whether an appointment other than a knocked one holds it, whether it was knocked on today, and
// its latest not-home knock.
constexpr const char* kRevisitDoors =
    "SELECT d.id, EXISTS (SELECT 1 FROM appointment ap WHERE ap.address_id = d.id AND NOT ({0})), "
    "EXISTS (SELECT 1 FROM visit v JOIN admin_volunteers av ON av.volunteer_id = v.user_id AND "
    "av.admin_id = $1 WHERE v.address_id = d.id AND v.visited_at >= current_date), "
    "extract(hour FROM l.visited_at)::integer, COALESCE(to_char(l.visited_at, 'Dy HH24:MI'), '') "
    "FROM unnest($2::integer[]) AS d(id) LEFT JOIN LATERAL (SELECT v.visited_at FROM visit v "
    "JOIN admin_volunteers av ON av.volunteer_id = v.user_id AND av.admin_id = $1 WHERE "
    "v.address_id = d.id AND v.outcome = 'not_home' ORDER BY v.visited_at DESC, v.visit_id DESC "
    "LIMIT 1) l ON true";

// The placeholder takes the same predicate as kRevisitDoors, which refers to the appointment as
// ap, so the alias has to stay the same in both. The text passes through fmt::format, so a literal
// brace added here would have to be doubled.
constexpr const char* kClearKnockedAppointments =
    "DELETE FROM appointment ap WHERE ap.address_id = $1 AND {0}";

bool Undefined(const pg::Error& e) {
    return e.sqlstate == kUndefinedTable;
}

// An outcome that matches none of the tests falls through to "Come back later", so a new outcome
// needs its own branch here to be shown correctly.
std::string OutcomeLabel(const std::string& outcome) {
    if (outcome == "spoke") {
        return "Spoke";
    }
    if (outcome == "not_home") {
        return "Not home";
    }
    if (outcome == "refused") {
        return "Refused";
    }
    if (outcome == "moved") {
        return "Moved or vacant";
    }
    if (outcome == "inaccessible") {
        return "Inaccessible";
    }
    return "Come back later";
}

// "{1,2,3}", an integer[] parameter.
std::string IdArray(const std::vector<std::int64_t>& ids) {
    std::string list = "{";
    for (std::int64_t id : ids) {
        // The size test sees whether anything follows the opening brace: for 4 and 7 the list
        // grows from "{" to "{4" to "{4,7". No ids at all give "{}", a valid empty array.
        list += (list.size() > 1 ? "," : "") + std::to_string(id);
    }
    return list + "}";
}

// "Not home ×2, last Tue 18:10"
std::string HistoryPart(const std::string& outcome, std::int64_t count, const std::string& last) {
    std::string part = fmt::format("{} ×{}", OutcomeLabel(outcome), count);
    // Poll answers have no time, so a group made up only of them reads "Spoke ×1" with nothing
    // after the count.
    if (!last.empty()) {
        part += ", last " + last;
    }
    return part;
}

// Runs the query and hands `each` every row; false, and no row, on a database made before the visit tables.
template <typename Each>
pg::Result<bool> EachRow(pg::Pool& db, const char* sql, const pg::Params& params, Each each) {
    auto rows = db.Query(sql, params, pg::Effect::ReadsOnly);
    if (!rows) {
        // Only the missing table becomes false; every other database error is passed on to the
        // caller.
        if (Undefined(rows.error())) {
            return false;
        }
        return pg::Fail(std::move(rows.error()));
    }
    for (const pg::Row row : *rows) {
        // The first row that cannot be read stops the loop, and its error becomes the result.
        if (auto read = each(row); !read) {
            return pg::Fail(std::move(read.error()));
        }
    }
    return true;
}

// Every row of the query read by `scan` into a T; no list at all on a database made before the visit tables.
template <typename T, typename ScanRow>
pg::Result<std::optional<std::vector<T>>> ListRows(pg::Pool& db, const char* sql, const pg::Params& params,
                                                   ScanRow scan) {
    std::vector<T> items;
    // Each row is scanned straight into a freshly appended element. The reference is used only
    // during that one scan, so later growth of the vector does no harm.
    auto present =
        EachRow(db, sql, params, [&](const pg::Row& row) { return scan(row, items.emplace_back()); });
    if (!present) {
        return pg::Fail(std::move(present.error()));
    }
    // An empty optional means the tables are absent, while a present but empty vector means the
    // query found no rows. Callers have to keep the two apart.
    if (!*present) {
        return std::optional<std::vector<T>>();
    }
    return std::optional<std::vector<T>>(std::move(items));
}

// One statement that changes one admin-owned row of the list; no row changed is a missing door.
pg::TxResult<void, DoNotKnockRefusal> ChangeOne(pg::Pool& db, const char* sql, const pg::Params& params) {
    return db.InTx([&](pg::Tx& tx) -> pg::TxResult<void, DoNotKnockRefusal> {
        auto changed = tx.Exec(sql, params);
        if (!changed) {
            if (Undefined(changed.error())) {
                return base::Fail(DoNotKnockRefusal::NotOffered);
            }
            return base::Fail(std::move(changed.error()));
        }
        // The ownership test is part of the statement's WHERE clause, so a door that is not listed
        // and one that belongs to another admin both end up here as Missing.
        if (*changed == 0) {
            return base::Fail(DoNotKnockRefusal::Missing);
        }
        return {};
    });
}

}  // namespace

// Checks the appointment, stores the visit and, for a refusal, asks for the door to be left alone,
// all in one transaction. The result is true for a new visit and false for a submission that was
// stored before.
pg::TxResult<bool, VisitRefusal> RecordVisit(pg::Pool& db, const VisitInput& visit) {
    return db.InTx([&](pg::Tx& tx) -> pg::TxResult<bool, VisitRefusal> {
        bool holds = false;
        if (auto read = tx.QueryRow(kHoldsDoor, {visit.addressID, visit.userID}).Scan(holds); !read) {
            return base::Fail(std::move(read.error()));
        }
        if (!holds) {
            return base::Fail(VisitRefusal::NotAssigned);
        }
        // Without a position all three stay empty and are stored as NULL, and DistanceChecks
        // leaves out visits whose latitude is NULL.
        std::optional<double> latitude, longitude, accuracy;
        if (visit.position) {
            latitude = visit.position->latitude;
            longitude = visit.position->longitude;
            accuracy = visit.position->accuracy;
        }
        auto stored =
            tx.Exec(kInsertVisit, {visit.addressID, visit.userID, visit.outcome, visit.note, visit.comeBackAt,
                                   latitude, longitude, accuracy, visit.submissionID});
        if (!stored) {
            if (Undefined(stored.error())) {
                return base::Fail(VisitRefusal::NotOffered);
            }
            return base::Fail(std::move(stored.error()));
        }
        // A repeated submission ends here as a success, before the do-not-knock step, so sending a
        // visit again cannot file another request.
        if (*stored == 0) {
            return false;
        }
        // Both conditions are needed: the flag has no effect with any other outcome. A note "no
        // visitors" gives the reason "Refused at the door: no visitors".
        if (visit.doNotReturn && visit.outcome == "refused") {
            const std::string reason = visit.note.empty()
                                           ? std::string("Refused at the door")
                                           : fmt::format("Refused at the door: {}", visit.note);
            // The row count is deliberately not examined: zero means the door is already on the
            // list, and the visit still counts as recorded.
            auto asked = tx.Exec(kRequestDoNotKnock, {visit.addressID, reason, visit.userID});
            if (!asked) {
                return base::Fail(std::move(asked.error()));
            }
        }
        return true;
    });
}

// Runs inside the transaction that stores the poll answer, so a failure returned from here
// concerns that answer too.
pg::Result<void> StoreResponsePosition(pg::Tx& tx, std::int64_t responseID, const Position& position) {
    // Asked first: a failed insert would end the answer's transaction with it.
    bool kept = false;
    if (auto read = tx.QueryRow(kPositionsKept).Scan(kept); !read) {
        return pg::Fail(std::move(read.error()));
    }
    // Where positions are not kept this is a success, so the answer is stored without one.
    if (!kept) {
        return {};
    }
    auto stored = tx.Exec(kInsertResponsePosition,
                          {responseID, position.latitude, position.longitude, position.accuracy});
    if (!stored) {
        return pg::Fail(std::move(stored.error()));
    }
    return {};
}

// The boundaries belong to the later part: 11 is morning, 12 and 16 are afternoon, 17 is evening.
// There is no separate night, so hour 2 counts as morning.
PartOfDay PartOfDayAt(std::int64_t hour) {
    if (hour < 12) {
        return PartOfDay::Morning;
    }
    return hour < 17 ? PartOfDay::Afternoon : PartOfDay::Evening;
}

const char* PartOfDayName(PartOfDay part) {
    switch (part) {
        case PartOfDay::Morning:
            return "morning";
        case PartOfDay::Afternoon:
            return "afternoon";
        case PartOfDay::Evening:
            // Evening leaves the switch to reach the final return, which also gives the function a
            // result for a value outside the enumerators.
            break;
    }
    return "evening";
}

// The query starts from the requested ids and left-joins the latest not-home knock, so every id
// gets an entry, even one never visited; its hour is then NULL and its label empty. Duplicate ids
// collapse into one map entry. A missing visit table is returned as an error here, not as an empty
// result.
pg::Result<std::map<std::int64_t, RevisitDoor>> RevisitDoors(pg::Tx& tx, std::int64_t admin,
                                                             const std::vector<std::int64_t>& addresses) {
    std::map<std::int64_t, RevisitDoor> found;
    if (addresses.empty()) {
        return found;
    }
    // The predicate is negated inside the query, so a door whose appointments are all past and
    // knocked on is reported as not held.
    auto rows = tx.Query(fmt::format(kRevisitDoors, kKnockedAppointment), {admin, IdArray(addresses)});
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    for (const pg::Row row : *rows) {
        std::int64_t id = 0;
        RevisitDoor door;
        if (auto read = row.Scan(id, door.Held, door.VisitedToday, door.LastNotHomeHour, door.LastNotHome);
            !read) {
            return pg::Fail(std::move(read.error()));
        }
        found[id] = std::move(door);
    }
    return found;
}

// Deletes just the appointments that RevisitDoors ignores when it sets Held; upcoming ones, and
// past ones without a knock, stay. Finding nothing to delete is a success. In PostgreSQL
// current_date is fixed for a transaction, so both functions judge by the same day when they share
// one.
pg::Result<void> ClearKnockedAppointments(pg::Tx& tx, std::int64_t address) {
    if (auto cleared = tx.Exec(fmt::format(kClearKnockedAppointments, kKnockedAppointment), {address});
        !cleared) {
        return pg::Fail(std::move(cleared.error()));
    }
    return {};
}

pg::Result<bool> VisitsOffered(pg::Pool& db) {
    bool offered = false;
    if (auto read = db.QueryRow(kVisitsOffered, {}, pg::Effect::ReadsOnly).Scan(offered); !read) {
        return pg::Fail(std::move(read.error()));
    }
    return offered;
}

// Builds one entry per door the volunteer has an appointment at, including doors without any
// knocks. The history and the confirmed do-not-knock marks are fetched together and joined here by
// address id.
pg::Result<std::optional<std::vector<DoorVisits>>> VolunteerDoorVisits(pg::Pool& db, std::int64_t userID) {
    std::vector<pg::QueryResult> answers =
        db.Pipeline({{kDoorHistory, {userID}}, {kDoorsNotToKnock, {userID}}}, pg::Effect::ReadsOnly);
    // Both answers are checked before either is read, since the loops below dereference them
    // without another test. If either query meets a missing table, there is no list at all.
    for (pg::QueryResult& answer : answers) {
        if (!answer) {
            if (Undefined(answer.error())) {
                return std::optional<std::vector<DoorVisits>>();
            }
            return pg::Fail(std::move(answer.error()));
        }
    }
    std::map<std::int64_t, std::string> notToKnock;
    for (const pg::Row row : *answers[1]) {
        std::int64_t id = 0;
        std::string reason;
        if (auto read = row.Scan(id, reason); !read) {
            return pg::Fail(std::move(read.error()));
        }
        notToKnock[id] = std::move(reason);
    }
    std::vector<DoorVisits> doors;
    for (const pg::Row row : *answers[0]) {
        std::int64_t id = 0;
        std::optional<std::string> outcome;
        std::int64_t count = 0;
        std::string last;
        bool today = false;
        if (auto read = row.Scan(id, outcome, count, last, today); !read) {
            return pg::Fail(std::move(read.error()));
        }
        // Rows are ordered by address id, so all groups of a door are adjacent and a changed id is
        // enough to start the next entry.
        if (doors.empty() || doors.back().AddressID != id) {
            DoorVisits door;
            door.AddressID = id;
            if (auto found = notToKnock.find(id); found != notToKnock.end()) {
                door.DoNotKnock = found->second;
            }
            doors.push_back(std::move(door));
        }
        // A door without knocks comes from the left join as a single row with a NULL outcome. Its
        // entry has been added by now, so it stays in the list with an empty history.
        if (!outcome) {
            continue;
        }
        DoorVisits& door = doors.back();
        const std::string part = HistoryPart(*outcome, count, last);
        // Groups arrive oldest first and each is put in front, so the text reads newest first.
        // "Not home ×2, last Mon 18:10" followed by "Spoke ×1, last Tue 10:00" becomes "Spoke ×1,
        // last Tue 10:00; Not home ×2, last Mon 18:10".
        door.History = door.History.empty() ? part : part + "; " + door.History;
        // Overwritten for each group, so the last row, the newest group, decides. LastAt is empty
        // when that group holds only poll answers.
        door.Last = *outcome;
        door.LastAt = last;
        // Accumulated over the groups, because the newest group may be an undated poll answer
        // while another outcome was recorded today.
        door.VisitedToday = door.VisitedToday || today;
    }
    return std::optional<std::vector<DoorVisits>>(std::move(doors));
}

// Covers confirmed doors and pending requests alike, told apart by Confirmed. RequestedBy is empty
// for a door the admin marked without a volunteer's request.
pg::Result<std::optional<std::vector<DoNotKnockDoor>>> ListDoNotKnock(pg::Pool& db, std::int64_t admin) {
    return ListRows<DoNotKnockDoor>(db, kListDoNotKnock, {admin}, [](const pg::Row& row, DoNotKnockDoor& d) {
        return row.Scan(d.AddressID, d.Address, d.Reason, d.Confirmed, d.RequestedBy);
    });
}

// The mark is confirmed at once. On a door already listed it replaces the reason and the
// confirming admin but leaves the volunteer who asked. A door held by another admin's volunteer
// yields no row to insert and is therefore reported as Missing.
pg::TxResult<void, DoNotKnockRefusal> MarkDoNotKnock(pg::Pool& db, std::int64_t admin, std::int64_t address,
                                                     const std::string& reason) {
    return ChangeOne(db, kMarkDoNotKnock, {address, reason, admin});
}

pg::TxResult<void, DoNotKnockRefusal> ConfirmDoNotKnock(pg::Pool& db, std::int64_t admin,
                                                        std::int64_t address) {
    return ChangeOne(db, kConfirmDoNotKnock, {address, admin});
}

// The row is gone after the first success, so lifting the same door twice gives Missing the second
// time.
pg::TxResult<void, DoNotKnockRefusal> LiftDoNotKnock(pg::Pool& db, std::int64_t admin, std::int64_t address) {
    return ChangeOne(db, kLiftDoNotKnock, {address, admin});
}

// The map holds only confirmed doors, so an address missing from it has no confirmed mark.
pg::Result<std::map<std::int64_t, std::string>> DoNotKnockAmong(pg::Pool& db,
                                                                const std::vector<std::int64_t>& addresses) {
    std::map<std::int64_t, std::string> found;
    if (addresses.empty()) {
        return found;
    }
    auto read =
        EachRow(db, kDoNotKnockAmong, {IdArray(addresses)}, [&](const pg::Row& row) -> pg::Result<void> {
            std::int64_t id = 0;
            std::string reason;
            if (auto scanned = row.Scan(id, reason); !scanned) {
                return scanned;
            }
            found[id] = std::move(reason);
            return {};
        });
    // Only a failure is tested. The false that EachRow gives for missing tables is not looked at,
    // so that case returns an empty map, just like finding no marks.
    if (!read) {
        return pg::Fail(std::move(read.error()));
    }
    return found;
}

// Counts visits by the admin's volunteers only. Unlike VolunteerDoorVisits it does not include
// poll answers, and a door without visits has no entry.
pg::Result<std::map<std::int64_t, std::string>> AdminDoorHistory(pg::Pool& db, std::int64_t admin,
                                                                 const std::vector<std::int64_t>& addresses) {
    std::map<std::int64_t, std::string> found;
    if (addresses.empty()) {
        return found;
    }
    auto read = EachRow(db, kAdminDoorHistory, {admin, IdArray(addresses)},
                        [&](const pg::Row& row) -> pg::Result<void> {
                            std::int64_t id = 0;
                            std::string outcome;
                            std::int64_t count = 0;
                            std::string last;
                            if (auto scanned = row.Scan(id, outcome, count, last); !scanned) {
                                return scanned;
                            }
                            // The lookup creates an empty history at a door's first group, and
                            // later groups of the same door extend it in place.
                            std::string& history = found[id];
                            const std::string part = HistoryPart(outcome, count, last);
                            history = history.empty() ? part : part + "; " + history;
                            return {};
                        });
    if (!read) {
        return pg::Fail(std::move(read.error()));
    }
    return found;
}

// Lists the volunteers with at least one recorded position; the others have no row. It reads both
// visits and answer positions, so if either table is missing there is no list.
pg::Result<std::optional<std::vector<DistanceCheck>>> DistanceChecks(pg::Pool& db, std::int64_t admin) {
    // A position is far only if its distance exceeds both kFarMetres and its own reported
    // accuracy: one measured 900 metres away with an accuracy of 1000 is not counted as far,
    // though it still counts as positioned.
    return ListRows<DistanceCheck>(
        db, kDistanceChecks, {admin, kFarMetres},
        [](const pg::Row& row, DistanceCheck& c) { return row.Scan(c.Volunteer, c.Positioned, c.Far); });
}

}  // namespace models
