/*
 * Turns the doors filter into one SQL condition and uses it to page through doors, to count them
 * and to find those for a bulk assignment, which it then makes. DoorFilter::Where appends its
 * values to the caller's parameter list, and other parameters have to be numbered after them.
 * Pages are keyed by address id rather than by offset. AssignDoors takes the found doors in order,
 * gives each one a time slot or a reason for skipping it, and does so in one transaction under the
 * assignment locks.
 */
#include "models/doors.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "models/appointments.h"
#include "models/visits.h"

namespace models {

namespace {

// The page query asks for one more than this, and the extra row shows whether another page
// follows.
constexpr int kDoorsPerPage = 50;

// A page of doors: the filter's condition, the key's condition, the order, the limit and the order again. A
// page backwards is read in descending order and turned round. Whether a door is assigned is asked of the
// page's rows only, outside the limit, so the planner never hashes every appointment for it.
constexpr const char* kDoorsPage =
    "SELECT a.address_id, a.address, a.street_quadrant, a.house_number, a.house_alpha, "
    "a.visited_validated, a.latitude, a.longitude, EXISTS (SELECT 1 FROM appointment ap WHERE "
    "ap.address_id = a.address_id) FROM (SELECT * FROM address_database a WHERE {} AND {} "
    "ORDER BY a.address_id {} LIMIT {}) a ORDER BY a.address_id {}";

// Counted up to a limit: beyond it the page says "more than", and a broad filter costs no more than a narrow
// one.
constexpr const char* kCountDoors =
    "SELECT count(*) FROM (SELECT FROM address_database a WHERE {} LIMIT {}) m";

// Each quadrant in turn from the quadrant index, rather than reading every address.
constexpr const char* kListQuadrants =
    "WITH RECURSIVE q(v) AS (SELECT min(street_quadrant) FROM address_database "
    "UNION ALL SELECT (SELECT min(street_quadrant) FROM address_database WHERE street_quadrant > q.v) "
    "FROM q WHERE q.v IS NOT NULL) SELECT v FROM q WHERE v IS NOT NULL";

constexpr const char* kListVolunteers =
    "SELECT u.user_id, u.first_name, u.last_name FROM admin_volunteers av JOIN users u ON u.user_id = "
    "av.volunteer_id WHERE av.admin_id = $1 AND av.is_active = true ORDER BY u.first_name, u.last_name";

// The order by address id is also the order in which AssignDoors hands out time slots.
constexpr const char* kFindDoors =
    "SELECT a.address_id, a.address FROM address_database a WHERE {} ORDER BY a.address_id LIMIT {}";

// LIKE's own characters in a typed prefix match themselves.
std::string LikePrefix(std::string_view typed) {
    // A backslash goes before each special character and the wildcard at the end: 5_a becomes
    // 5\_a%, which matches names starting with those three characters and not 5xa.
    std::string out;
    for (char c : typed) {
        if (c == '\\' || c == '%' || c == '_') {
            out += '\\';
        }
        out += c;
    }
    return out + "%";
}

}  // namespace

// Each condition that needs a value pushes it and then uses params.size() as its placeholder
// number, so push and format must stay together in that order. An empty filter yields TRUE, which
// lets callers place the result after WHERE unconditionally.
std::string DoorFilter::Where(pg::Params& params) const {
    // Only fixed fragments enter the statement; every typed value is a parameter.
    std::string where = "TRUE";
    if (!street.empty()) {
        params.push_back(LikePrefix(street));
        where += fmt::format(" AND lower(a.street_name) LIKE lower(${})", params.size());
    }
    if (!quadrant.empty()) {
        // Quadrants are stored in lower case; the form as typed still matches a row not yet migrated, and
        // both keep to the quadrant index.
        params.push_back(quadrant);
        where += fmt::format(" AND a.street_quadrant IN (${0}, lower(${0}))", params.size());
    }
    if (!assigned.empty()) {
        // OFFSET 0 keeps this a probe of the appointment index per address: as a join, the planner would
        // read the appointments from the lowest address up, however deep the page.
        where += fmt::format(
            " AND {}EXISTS (SELECT 1 FROM appointment ap WHERE ap.address_id = a.address_id OFFSET 0)",
            assigned == "yes" ? "" : "NOT ");
    }
    // Any value other than yes is read as no, as for the assigned condition above; only the empty
    // string turns the condition off.
    if (!validated.empty()) {
        where += validated == "yes" ? " AND a.visited_validated" : " AND NOT a.visited_validated";
    }
    // The two visit conditions share one parameter for the admin, pushed once. With a street typed
    // as well, the street is $1 and the admin $2, and the text built here repeats $2 wherever it
    // is used.
    if (!visit.empty() || notVisitedToday) {
        params.push_back(visitsOf);
        const std::size_t admin = params.size();
        const std::string knocks = fmt::format(
            "FROM visit v JOIN admin_volunteers av ON av.volunteer_id = v.user_id AND av.admin_id = ${} "
            "WHERE "
            "v.address_id = a.address_id",
            admin);
        // Knocks count only when made by volunteers linked to this admin, so a door visited only
        // by another admin's volunteers is still never visited here. For an outcome the latest
        // knock decides; a door without any gives NULL, which equals no outcome and is left out.
        if (visit == "never") {
            where += fmt::format(" AND NOT EXISTS (SELECT 1 {})", knocks);
        } else if (!visit.empty()) {
            // visit is one of the fixed names the handler accepts.
            where += fmt::format(
                " AND (SELECT v.outcome {} ORDER BY v.visited_at DESC, v.visit_id DESC LIMIT 1) = '{}'",
                knocks, visit);
        }
        if (notVisitedToday) {
            where += fmt::format(" AND NOT EXISTS (SELECT 1 {} AND v.visited_at >= current_date)", knocks);
        }
    }
    if (!area.text.empty()) {
        // The box round the area lets the position index find the few doors to test against the polygon (on
        // its edge counts as inside).
        const std::size_t first = params.size() + 1;
        // Pushed in the order in which the placeholders are used: latitude from and to, then
        // longitude from and to. The polygon comes fifth and must have longitude as x, because the
        // point is built that way.
        for (double bound : {area.south, area.north, area.west, area.east}) {
            params.push_back(bound);
        }
        params.push_back(area.polygon);
        where += fmt::format(
            " AND a.latitude BETWEEN ${} AND ${} AND a.longitude BETWEEN ${} AND ${} AND point(a.longitude, "
            "a.latitude) <@ ${}::polygon",
            first, first + 1, first + 2, first + 3, first + 4);
    }
    return where;
}

pg::Result<DoorsPage> LoadDoorsPage(pg::Pool& pool, const DoorFilter& filter, std::int64_t after,
                                    std::int64_t before, std::int64_t admin) {
    pg::Params params;
    const std::string where = filter.Where(params);
    // The copy takes the page key while params keeps only the filter's values, because the count
    // covers the whole filter and its statement has no placeholder for a key.
    pg::Params pageParams = params;
    std::string key = "TRUE";
    // Without a key the condition stays TRUE and the first page is read. After door 200, the page
    // is the doors with a higher id in ascending order; before door 200, the lower ids from 199
    // downwards.
    if (after > 0 || before > 0) {
        pageParams.push_back(after > 0 ? after : before);
        key = fmt::format("a.address_id {} ${}", after > 0 ? ">" : "<", pageParams.size());
    }
    const char* order = before > 0 ? "DESC" : "ASC";
    auto rows = pool.Query(fmt::format(kDoorsPage, where, key, order, kDoorsPerPage + 1, order), pageParams,
                           pg::Effect::ReadsOnly);
    // A result of kMaxBulkDoors + 1 means that there are more than the limit, not that this is the
    // exact number.
    auto counted =
        pool.QueryRow(fmt::format(kCountDoors, where, kMaxBulkDoors + 1), params, pg::Effect::ReadsOnly);
    auto quadrants = pool.Query(kListQuadrants, {}, pg::Effect::ReadsOnly);
    auto volunteers = pool.Query(kListVolunteers, {admin}, pg::Effect::ReadsOnly);
    // The four statements have all been issued by now; the first failure in this order is the one
    // reported. The count is not in the list because its failure comes out of the Scan below.
    for (pg::Error* err : {rows ? nullptr : &rows.error(), quadrants ? nullptr : &quadrants.error(),
                           volunteers ? nullptr : &volunteers.error()}) {
        if (err) {
            return pg::Fail(std::move(*err));
        }
    }
    DoorsPage page;
    if (auto read = counted.Scan(page.Total); !read) {
        return pg::Fail(read.error());
    }

    for (auto row : *rows) {
        DoorRow door;
        if (auto read = row.Scan(door.id, door.address, door.quadrant, door.house_number, door.house_alpha,
                                 door.validated, door.latitude, door.longitude, door.assigned);
            !read) {
            return pg::Fail(read.error());
        }
        page.Doors.push_back(std::move(door));
    }
    // 51 rows mean that there is a further page in the direction of reading; the 51st is not
    // shown.
    const bool more = page.Doors.size() > static_cast<std::size_t>(kDoorsPerPage);
    if (more) {
        // Must happen before the reversal: the extra row is the one farthest from the key, which
        // is last only while the rows are in reading order.
        page.Doors.pop_back();
    }
    if (before > 0) {
        std::reverse(page.Doors.begin(), page.Doors.end());
    }
    // Backwards, "more" means there are earlier pages; forwards, later ones.
    page.HasNext = before > 0 ? !page.Doors.empty() : more;
    // Going forwards, having come from a key is taken as proof of an earlier page; the first page
    // has no key and so no previous one.
    page.HasPrev = before > 0 ? more : after > 0;

    for (auto row : *quadrants) {
        page.Quadrants.emplace_back(row.Text(0));
    }
    for (auto row : *volunteers) {
        DoorVolunteer volunteer;
        if (auto read = row.Scan(volunteer.UserID, volunteer.FirstName, volunteer.LastName); !read) {
            return pg::Fail(read.error());
        }
        page.Volunteers.push_back(std::move(volunteer));
    }
    return page;
}

// May return one door more than kMaxBulkDoors, which lets the caller tell a full list from one
// that is too long; nothing is refused here. It runs outside any transaction, so AssignDoors
// checks each door again under its locks.
pg::Result<std::vector<FoundDoor>> FindDoorsToAssign(pg::Pool& pool, const DoorFilter& filter) {
    pg::Params params;
    const std::string where = filter.Where(params);
    auto found = pool.Query(fmt::format(kFindDoors, where, kMaxBulkDoors + 1), params, pg::Effect::ReadsOnly);
    if (!found) {
        return pg::Fail(found.error());
    }
    std::vector<FoundDoor> doors;
    for (auto row : *found) {
        FoundDoor door;
        if (auto read = row.Scan(door.ID, door.Address); !read) {
            return pg::Fail(read.error());
        }
        doors.push_back(std::move(door));
    }
    return doors;
}

// Database errors end the whole run, whereas a door that cannot be given is only marked and the
// next one is tried. The result has one entry per door, in the order given.
pg::TxResult<std::vector<BulkDoor>, BulkRefusal> AssignDoors(pg::Pool& pool, std::int64_t admin,
                                                             std::int64_t volunteer, const std::string& date,
                                                             int start, int step,
                                                             const std::vector<FoundDoor>& doors,
                                                             bool revisit, const RecordBulk& record) {
    std::vector<std::int64_t> ids;
    ids.reserve(doors.size());
    for (const FoundDoor& door : doors) {
        ids.push_back(door.ID);
    }
    // The body may be run again after a lost connection, so whatever it changes, the results and
    // the running time included, is created inside it.
    return pool.InTx([&](pg::Tx& tx) -> pg::TxResult<std::vector<BulkDoor>, BulkRefusal> {
        // Locks come before any check, so that a door found free and a slot found open are still
        // so when the appointment is inserted.
        if (auto locked = LockForAssignment(tx, ids, volunteer); !locked) {
            return base::Fail(std::move(locked.error()));
        }
        auto linked = IsActivelyLinked(tx, admin, volunteer);
        if (!linked) {
            return base::Fail(std::move(linked.error()));
        }
        if (!*linked) {
            return base::Fail(BulkRefusal::NotLinked);
        }
        std::map<std::int64_t, RevisitDoor> revisits;
        if (revisit) {
            auto read = RevisitDoors(tx, admin, ids);
            if (!read) {
                return base::Fail(std::move(read.error()));
            }
            revisits = std::move(*read);
        }
        std::vector<BulkDoor> out;
        out.reserve(doors.size());
        // Minutes since midnight. With start 540 and step 15: the first door gets 09:00; if the
        // second is taken it uses no time, so the third is tried at 09:15; if the volunteer is
        // booked then, that slot is used up and the fourth is tried at 09:30.
        int minute = start;
        for (const FoundDoor& door : doors) {
            // 1440 would be midnight of the next day, outside the date being assigned. Once
            // reached, the time never goes back, so the remaining doors all end here with an empty
            // time.
            if (minute >= 24 * 60) {
                out.push_back({door.Address, "", DoorSkip::NoTimeLeft, {}, door.ID});
                continue;
            }
            std::string time = fmt::format("{:02}:{:02}", minute / 60, minute % 60);
            // A door that RevisitDoors did not return gets a default entry, so the pointer is
            // valid whenever revisiting. It is null otherwise, and that is what switches off the
            // revisit rules below.
            const RevisitDoor* again = revisit ? &revisits[door.ID] : nullptr;
            if (again && again->VisitedToday) {
                out.push_back({door.Address, std::move(time), DoorSkip::VisitedToday, {}, door.ID});
                continue;
            }
            // When revisiting, the answer was already read for the whole list; otherwise the
            // appointments are asked about this one door.
            auto taken = again ? pg::Result<bool>(again->Held) : AddressTaken(tx, door.ID);
            if (!taken) {
                return base::Fail(std::move(taken.error()));
            }
            if (*taken) {
                out.push_back({door.Address, std::move(time), DoorSkip::Taken, {}, door.ID});
                continue;
            }
            // Compares the part of day of the last unanswered knock with that of the slot on
            // offer, so the same door can pass when it is reached at another hour. The hour of the
            // knock goes into the result, and the slot stays free for the next door.
            if (again && again->LastNotHomeHour &&
                PartOfDayAt(*again->LastNotHomeHour) == PartOfDayAt(minute / 60)) {
                out.push_back(
                    {door.Address, std::move(time), DoorSkip::SameTimeOfDay, again->LastNotHome, door.ID});
                continue;
            }
            auto booked = SlotBooked(tx, volunteer, date, time);
            if (!booked) {
                return base::Fail(std::move(booked.error()));
            }
            // Advanced before the booked test, so that an occupied slot is passed over. Moved
            // below it, one booked slot would make all the following doors fail on the same time.
            minute += step;
            if (*booked) {
                out.push_back({door.Address, std::move(time), DoorSkip::Booked, {}, door.ID});
                continue;
            }
            // Reached only once no reason to skip remains, so a skipped door keeps its old
            // appointments. The clearing comes before the insert so that it cannot touch the new
            // appointment.
            if (again) {
                if (auto cleared = ClearKnockedAppointments(tx, door.ID); !cleared) {
                    return base::Fail(std::move(cleared.error()));
                }
            }
            if (auto inserted = InsertAppointment(tx, volunteer, door.ID, date, time); !inserted) {
                return base::Fail(std::move(inserted.error()));
            }
            out.push_back({door.Address, std::move(time), DoorSkip::None, {}, door.ID});
        }
        // Runs last and in the same transaction, with skipped doors in the list as well. If it
        // fails, the assignment as a whole is reported as failed.
        if (record) {
            if (auto recorded = record(tx, out); !recorded) {
                return base::Fail(std::move(recorded.error()));
            }
        }
        return out;
    });
}

}  // namespace models
