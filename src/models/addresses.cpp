/*
 * Builds one page of the address list from a handful of read-only statements. LoadAddressList
 * sends the count, the page of rows and the admin's volunteers in one pipeline, works out the last
 * page from the count, and asks for the rows again only if that moves the offset. The two readers
 * turn the answers into records and drop a row that fails to scan. Each record's to_value then
 * hands its fields to the template, emptying the record.
 */
#include "models/addresses.h"

#include <algorithm>
#include <utility>

#include "log/logger.h"
#include "models/record_fields.h"

namespace models {

namespace {

// The rows the list pages through, so the pagination block and the clamping agree with what is shown: the
// quadrant's figure in address_tally, which triggers keep exact (db/schema.sql).
constexpr const char* kCountAddresses =
    "SELECT COALESCE(sum(addresses), 0)::bigint FROM address_tally WHERE street_quadrant = 'ne'";

// The columns must keep the order of the Scan in ReadAddresses. The outer joins keep addresses
// without an appointment: user_id is then null and lands in an optional, while the other joined
// texts become ''. Paging relies on at most one appointment per address, as a second would add a
// row that the count does not have.
constexpr const char* kListAddresses =
    "SELECT a.address_id, a.address, a.street_name, a.street_type, a.street_quadrant, a.house_number, "
    "COALESCE(a.house_alpha, '') as house_alpha, a.longitude, a.latitude, a.visited_validated, a.created_at, "
    "a.updated_at, CASE WHEN ap.sched_id IS NOT NULL THEN true ELSE false END as assigned, ap.user_id, "
    "COALESCE(u.first_name || ' ' || u.last_name, '') as user_name, COALESCE(u.email, '') as user_email, "
    "COALESCE(ap.appointment_date::text, '') as appointment_date, COALESCE(ap.appointment_time::text, '') as "
    "appointment_time FROM address_database a LEFT JOIN appointment ap ON a.address_id = ap.address_id LEFT "
    "JOIN users u ON ap.user_id = u.user_id WHERE a.street_quadrant = 'ne' ORDER BY a.address_id LIMIT $1 "
    "OFFSET $2";

constexpr const char* kListVolunteers =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN admin_volunteers av ON "
    "u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND av.is_active = true";

std::vector<AddressWithDetails> ReadAddresses(const pg::Rows& rows) {
    std::vector<AddressWithDetails> addresses;
    addresses.reserve(rows.size());
    for (const pg::Row row : rows) {
        AddressWithDetails item;
        AddressDatabase& a = item.Address;
        std::string houseAlpha;
        auto scanned = row.Scan(a.AddressID, a.Address, a.StreetName, a.StreetType, a.StreetQuadrant,
                                a.HouseNumber, houseAlpha, a.Longitude, a.Latitude, a.VisitedValidated,
                                a.CreatedAt, a.UpdatedAt, a.Assigned, item.UserID, item.UserName,
                                item.UserEmail, item.AppointmentDate, item.AppointmentTime);
        if (!scanned) {
            logging::Line("Scan error:", scanned.error());
            continue;
        }
        // The query turns a null house_alpha into '', so an empty text leaves the field as it was
        // built.
        if (!houseAlpha.empty()) {
            a.HouseAlpha = std::move(houseAlpha);
        }
        addresses.push_back(std::move(item));
    }
    return addresses;
}

std::vector<UserOption> ReadUsers(const pg::Rows& rows) {
    std::vector<UserOption> users;
    users.reserve(rows.size());
    for (const pg::Row row : rows) {
        UserOption option;
        if (auto scanned = row.Scan(option.ID, option.Name); !scanned) {
            logging::Line("User scan error:", scanned.error());
            continue;
        }
        users.push_back(std::move(option));
    }
    return users;
}

}  // namespace

// The field table is static, so it is built on the first call and reused for every later row. The
// record is moved from and must not be read afterwards.
tmpl::Value AddressWithDetails::to_value() && {
    static const RecordFields fields(
        "handlers.AddressWithDetails", Field{AddressDatabase::embedded_field(), &AddressWithDetails::Address},
        Field{"UserID", &AddressWithDetails::UserID}, Field{"UserName", &AddressWithDetails::UserName},
        Field{"UserEmail", &AddressWithDetails::UserEmail},
        Field{"AppointmentDate", &AddressWithDetails::AppointmentDate},
        Field{"AppointmentTime", &AddressWithDetails::AppointmentTime});
    return fields.ValueOf(std::move(*this));
}

tmpl::Value UserOption::to_value() && {
    static const RecordFields fields("handlers.UserOption", Field{"ID", &UserOption::ID},
                                     Field{"Name", &UserOption::Name});
    return fields.ValueOf(std::move(*this));
}

// pageSize must be above zero, since it divides, and page at least 1, since nothing here raises
// it. With pageSize 20, page 9 and 45 records, the rows are first asked for at offset 160; the
// count then gives 2 full pages plus one for the other 5 records, so Page becomes 3, Offset 40,
// and the list runs again.
base::Result<AddressList, AddressListError> LoadAddressList(pg::Pool& pool, std::int64_t page,
                                                            std::int64_t pageSize, std::int64_t adminID,
                                                            std::optional<pg::Statement> also) {
    // The list goes out with the count for the page as asked, held to the last page whose offset an int64
    // holds.
    const std::int64_t askedOffset = (std::min(page, INT64_MAX / pageSize) - 1) * pageSize;
    std::vector<pg::Statement> statements = {
        {kCountAddresses, {}}, {kListAddresses, {pageSize, askedOffset}}, {kListVolunteers, {adminID}}};
    // Has to stay last: answers are picked by position, 0 to 2 for the page's own statements and 3
    // for this one.
    if (also) {
        statements.push_back(std::move(*also));
    }
    std::vector<pg::QueryResult> answers = pool.Pipeline(statements, pg::Effect::ReadsOnly);

    AddressList list;
    // Moving the statement out left the optional engaged, so this still tells whether a fourth
    // answer exists. It is handed over unchecked; its failure does not end the page.
    if (also) {
        list.AlsoAnswer = std::move(answers[3]);
    }
    if (auto counted = pg::FirstRow(std::move(answers[0])).Scan(list.TotalRecords); !counted) {
        return base::Fail(AddressListError{AddressListStep::Count, std::move(counted.error())});
    }
    // Written so that no page number near the int64 limit overflows.
    list.TotalPages = list.TotalRecords / pageSize + (list.TotalRecords % pageSize != 0 ? 1 : 0);
    // An empty list still shows page 1; zero pages would make Page 0 and Offset negative.
    if (list.TotalPages == 0) {
        list.TotalPages = 1;
    }
    list.Page = std::min(page, list.TotalPages);
    list.Offset = (list.Page - 1) * pageSize;

    pg::QueryResult& listed = answers[1];
    // A rerun replaces the first answer, even a failed one, so the error check has to follow it.
    if (list.Offset != askedOffset) {
        listed = pool.Query(kListAddresses, {pageSize, list.Offset}, pg::Effect::ReadsOnly);
    }
    if (!listed) {
        return base::Fail(AddressListError{AddressListStep::List, std::move(listed.error())});
    }
    list.Addresses = ReadAddresses(*listed);

    pg::QueryResult& volunteers = answers[2];
    if (!volunteers) {
        return base::Fail(AddressListError{AddressListStep::Volunteers, std::move(volunteers.error())});
    }
    list.Users = ReadUsers(*volunteers);
    return list;
}

}  // namespace models
