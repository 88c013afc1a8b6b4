/*
 * Builds the page of a user's appointments, each with a button showing whether its poll was taken.
 * The work takes two pipelined batches: the first fetches the appointments and, when needed, the
 * user's name, and the second asks one poll question per appointment. The second batch needs the
 * address ids from the first, so the two cannot be merged. Answers are matched to their statements
 * by position alone.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "models/db.h"
#include "models/records.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// One line of the page. The first eight fields come from kAppointmentList, and the last three are
// filled in after the poll checks.
struct AppointmentWithAddress {
    std::int64_t SchedID = 0;
    std::int64_t UserID = 0;
    std::int64_t AddressID = 0;
    std::string Address;
    double Latitude = 0;
    double Longitude = 0;
    pg::Timestamp AppointmentDate;  // a calendar date, at midnight UTC
    pg::Timestamp AppointmentTime;  // a time of day, on 0000-01-01 UTC
    bool HasPollResponse = false;
    std::string PollButtonText;
    std::string PollButtonClass;

    tmpl::Value to_value() const {
        // Built once and shared by all records. The names pair with the values below by position,
        // so a new field must go into the same place in both lists.
        static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
            "handlers.AppointmentWithAddress",
            {"SchedID", "UserID", "AddressID", "Address", "Latitude", "Longitude", "AppointmentDate",
             "AppointmentTime", "HasPollResponse", "PollButtonText", "PollButtonClass"});
        return tmpl::Value::record(
            type,
            {SchedID, UserID, AddressID, Address, Latitude, Longitude, models::TemplateTime(AppointmentDate),
             models::TemplateTime(AppointmentTime), HasPollResponse, PollButtonText, PollButtonClass});
    }
};

// The inner join leaves out an appointment that has no address row. There is no ORDER BY, so the
// order of the list is up to the database.
constexpr const char* kAppointmentList =
    "SELECT a.sched_id, a.user_id, ad.address_id, ad.address, ad.latitude, ad.longitude, "
    "a.appointment_date, "
    "a.appointment_time FROM appointment a JOIN address_database ad ON a.address_id = ad.address_id "
    "WHERE "
    "a.user_id = $1";

// EXISTS gives one row holding true or false, never an empty result. Both address and user must
// match, so another user's poll at the same door does not count, while two appointments of one
// user at one address show the same state.
constexpr const char* kPollCheck =
    "SELECT EXISTS( SELECT 1 FROM poll p JOIN poll_response pr ON p.poll_id = pr.poll_id WHERE p.address_id "
    "= $1 "
    "AND p.user_id = $2 )";

}  // namespace

void VolunteerAppointmentHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t userID = models::GetCurrentUserID(w, r);
    // The name and the list do not depend on each other: one round trip carries both.
    std::vector<pg::Statement> first{{kAppointmentList, {userID}}};
    const std::optional<pg::Statement> nameLookup = models::CurrentUserNameStatement(r);
    // The list is statement 0, and the name, if it has to be looked up, is statement 1.
    if (nameLookup) {
        first.push_back(*nameLookup);
    }
    std::vector<pg::QueryResult> answers = models::DB->Pipeline(first);
    // answers[1] exists only when nameLookup was set, so the test must guard the index. A name
    // that cannot be read becomes an empty string and does not stop the page.
    const std::string userName =
        nameLookup ? models::CurrentUserName(std::move(answers[1])).value_or("") : std::string();
    pg::QueryResult& rows = answers[0];
    if (!rows) {
        web::Error(w, rows.error().message, 500);
        return;
    }
    std::vector<AppointmentWithAddress> appointments;
    appointments.reserve(rows->size());
    std::vector<pg::Statement> checks;
    checks.reserve(rows->size());
    for (const pg::Row row : *rows) {
        AppointmentWithAddress a;
        // One unreadable row ends the whole page with a 500, where fetchPosts would skip it.
        if (auto read = row.Scan(a.SchedID, a.UserID, a.AddressID, a.Address, a.Latitude, a.Longitude,
                                 a.AppointmentDate, a.AppointmentTime);
            !read) {
            web::Error(w, read.error().message, 500);
            return;
        }
        // checks and appointments grow together, one entry each per row, which is what lets
        // polled[i] be read as the answer for appointments[i] below.
        checks.push_back({kPollCheck, {a.AddressID, userID}});
        appointments.push_back(std::move(a));
    }

    // One poll check per appointment, all sent at once: the list costs one round trip, not one per row.
    std::vector<pg::QueryResult> polled = models::DB->Pipeline(checks);
    // With no appointments the batch is empty and this loop does not run, so the page renders an
    // empty list.
    for (std::size_t i = 0; i < appointments.size(); ++i) {
        AppointmentWithAddress& a = appointments[i];
        bool taken = false;
        // A check that fails leaves the row open to polling.
        a.HasPollResponse = pg::FirstRow(std::move(polled[i])).Scan(taken) && taken;
        if (a.HasPollResponse) {
            a.PollButtonText = "Poll Taken";
            a.PollButtonClass = "px-3 py-1 bg-green-600 text-white text-sm rounded cursor-not-allowed";
        } else {
            a.PollButtonText = "Ask Poll";
            a.PollButtonClass = "px-3 py-1 bg-blue-600 text-white text-sm hover:bg-blue-700 rounded";
        }
    }

    // A request without a role counts as 0 and so gets the volunteer navigation.
    const std::int64_t role = r.int_value("user_role").value_or(0);
    tmpl::Map data;
    data.set("Title", "My Profile");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", role == 1);
    data.set("ShowVolunteerNav", role != 1);
    data.set("ActiveSection", "address");
    data.set("UserName", userName);
    data.set("Appointments", tmpl::Value::list_of(appointments, [](const auto& a) { return a.to_value(); }));
    utils::Render(w, "/appointment.html", data);
}

}  // namespace handlers
