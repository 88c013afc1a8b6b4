// Door outcomes: the one-tap visit form of a door, the visit it sends, and the history of the volunteer's
// doors for the appointments page's script (the statements are in models/visits.h).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/utf8.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/visits.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/polls.h"
#include "models/visits.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

constexpr std::size_t kNoteLimit = 500;          // characters
constexpr std::size_t kComeBackLimit = 40;       // characters of "come back at"
// Measured in bytes, unlike the two limits above.
constexpr std::size_t kSubmissionIDLimit = 128;  // as for poll answers

// The values accepted from the form, compared exactly. The error sentence in recordVisit spells
// them out again, so a new outcome has to be added in both places.
constexpr const char* kOutcomes[] = {"spoke", "not_home", "refused", "moved", "inaccessible", "come_back"};

bool KnownOutcome(std::string_view outcome) {
    for (const char* known : kOutcomes) {
        if (outcome == known) {
            return true;
        }
    }
    return false;
}

// Steps from one decoded character to the next, so the limits treat accented letters fairly: "é!"
// is three bytes and counts as 2.
std::size_t CodePoints(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += base::DecodeUtf8(text, i).length) {
        ++n;
    }
    return n;
}

// A finite decimal number and nothing around it.
std::optional<double> Number(std::string_view text) {
    // from_chars ignores the locale and accepts neither leading spaces nor a plus sign. Comparing
    // end with the end of the text rejects "12abc", and isfinite is needed because "inf" and "nan"
    // do parse.
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Shows the form only for a door the signed-in user holds. Where visits are not offered the page
// is still rendered, with Offered false.
void showVisitForm(web::ResponseWriter& w, web::Request& r) {
    const auto address = base::ParseInt(r.query().get("address_id"), {.plus = false});
    if (!address) {
        web::Error(w, "Invalid address_id", 400);
        return;
    }
    auto found = models::FindPollAddress(*models::DB, std::to_string(*address));
    // A door held by someone else gets the same answer as one that does not exist, so the reply
    // does not tell which it was.
    if (!found || found->holder != GetCurrentUserID(w, r)) {
        web::Error(w, "Address not found", 404);
        return;
    }
    auto offered = models::VisitsOffered(*models::DB);
    if (!offered) {
        logging::Line("Visit form error:", offered.error());
        web::Error(w, "Database error", 500);
        return;
    }
    tmpl::Map data = PollPageData("Record a visit", "appointments", GetCurrentUserName(r).value_or(""));
    data.set("AddressID", *address);
    data.set("Address", found->address);
    data.set("Offered", *offered);
    utils::Render(w, "visits/record.html", data);
}

// Checks each field in turn and answers the first bad one with a 400, so nothing is stored from a
// partly valid form. Whether the door is the user's is left to RecordVisit, which reports it as a
// refusal.
void recordVisit(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    models::VisitInput visit;
    const auto address = base::ParseInt(form.get("address_id"), {.plus = false});
    if (!address) {
        web::Error(w, "Invalid address_id", 400);
        return;
    }
    visit.addressID = *address;
    // The user comes from the session, never from the form.
    visit.userID = GetCurrentUserID(w, r);
    visit.outcome = std::string(form.get("outcome"));
    if (!KnownOutcome(visit.outcome)) {
        web::Error(w, "Invalid outcome: one of spoke, not_home, refused, moved, inaccessible, come_back",
                   400);
        return;
    }
    visit.note = std::string(form.get("note"));
    // The text is checked for being storable before its characters are counted; an empty note
    // passes.
    if (!base::IsStorableText(visit.note) || CodePoints(visit.note) > kNoteLimit) {
        web::Error(w, fmt::format("Invalid note: at most {} characters of text", kNoteLimit), 400);
        return;
    }
    visit.comeBackAt = std::string(form.get("come_back_at"));
    if (!base::IsStorableText(visit.comeBackAt) || CodePoints(visit.comeBackAt) > kComeBackLimit) {
        web::Error(w, fmt::format("Invalid come_back_at: at most {} characters of text", kComeBackLimit),
                   400);
        return;
    }
    // Any text at all counts as yes, even "0" or "false", so the form has to leave the field out
    // or empty to say no.
    visit.doNotReturn = !form.get("do_not_return").empty();
    // May succeed with no position in it: the volunteer's device need not supply one, and the
    // visit is then recorded without it.
    auto position = ReadPosition(form);
    if (!position) {
        web::Error(w, position.error(), 400);
        return;
    }
    visit.position = *position;
    visit.submissionID = std::string(form.get("submission_id"));
    if (visit.submissionID.size() > kSubmissionIDLimit || !base::IsStorableText(visit.submissionID)) {
        web::Error(w, "Invalid submission_id", 400);
        return;
    }

    auto stored = models::RecordVisit(*models::DB, visit);
    if (!stored) {
        // A refusal is an expected answer and becomes a 404 with its own sentence; only a database
        // error is logged and answered with a 500.
        if (const auto* refusal = std::get_if<models::VisitRefusal>(&stored.error())) {
            web::Error(w,
                       *refusal == models::VisitRefusal::NotAssigned ? "Address not found"
                                                                     : "Visits are not recorded here",
                       404);
            return;
        }
        logging::Line("Visit error:", std::get<pg::Error>(stored.error()));
        web::Error(w, "Failed to save the visit", 500);
        return;
    }
    // The spoke outcome goes on to the poll, as the knock's tap promised.
    if (visit.outcome == "spoke" && form.get("then") == "poll") {
        web::Redirect(w, r, fmt::format("/poll?address_id={}", visit.addressID), 303);
        return;
    }
    web::Redirect(w, r, "/volunteer/Addresses", 303);
}

}  // namespace

// All or nothing: three empty fields mean no position, while any one of them filled in makes all
// three required. A latitude of 51.5 with the rest empty fails with the longitude's message.
base::Result<std::optional<models::Position>, std::string> ReadPosition(const web::Values& form) {
    const std::string_view lat = form.get("latitude");
    const std::string_view lng = form.get("longitude");
    const std::string_view acc = form.get("accuracy");
    if (lat.empty() && lng.empty() && acc.empty()) {
        return std::optional<models::Position>();
    }
    const auto latitude = Number(lat);
    // The bounds themselves are valid, so the poles pass here and the 180th meridian passes below.
    if (!latitude || *latitude < -90 || *latitude > 90) {
        return base::Fail(std::string("Invalid latitude: a number from -90 to 90"));
    }
    const auto longitude = Number(lng);
    if (!longitude || *longitude < -180 || *longitude > 180) {
        return base::Fail(std::string("Invalid longitude: a number from -180 to 180"));
    }
    const auto accuracy = Number(acc);
    // Zero is refused along with negative values; there is no upper bound.
    if (!accuracy || *accuracy <= 0) {
        return base::Fail(std::string("Invalid accuracy: a positive number of metres"));
    }
    return std::optional<models::Position>(models::Position{*latitude, *longitude, *accuracy});
}

// Anything other than a POST is treated as a request for the form.
void VisitsHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method == "POST") {
        recordVisit(w, r);
    } else {
        showVisitForm(w, r);
    }
}

void VisitDoorsHandler(web::ResponseWriter& w, web::Request& r) {
    auto doors = models::VolunteerDoorVisits(*models::DB, GetCurrentUserID(w, r));
    if (!doors) {
        logging::Line("Visit history error:", doors.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // The outer result says whether the query ran, the inner optional whether visits are offered.
    // When they are not, the script gets "offered" false and an empty list, so "doors" is an array
    // either way.
    nlohmann::json out = {{"offered", doors->has_value()}, {"doors", nlohmann::json::array()}};
    if (*doors) {
        for (const models::DoorVisits& d : **doors) {
            out["doors"].push_back({{"addressId", d.AddressID},
                                    {"history", d.History},
                                    {"last", d.Last},
                                    {"lastAt", d.LastAt},
                                    {"visitedToday", d.VisitedToday},
                                    {"doNotKnock", d.DoNotKnock}});
        }
    }
    w.header().set("Content-Type", "application/json");
    // The history changes with each recorded visit, so a stored copy must not be shown in its
    // place.
    w.header().set("Cache-Control", "no-store");
    w.write(out.dump());
}

// Builds rows for a page another handler renders, so it passes the error up instead of answering
// the request itself.
pg::Result<tmpl::Value> DistanceCheckData(std::int64_t admin) {
    auto checks = models::DistanceChecks(*models::DB, admin);
    if (!checks) {
        return pg::Fail(std::move(checks.error()));
    }
    std::vector<tmpl::Value> rows;
    // An absent list becomes an empty one, so the caller cannot tell it from a list without rows.
    // value_or returns a new vector, which the loop keeps alive until it ends.
    for (const models::DistanceCheck& c : checks->value_or(std::vector<models::DistanceCheck>())) {
        tmpl::Map row;
        row.set("Volunteer", c.Volunteer);
        row.set("Positioned", c.Positioned);
        row.set("Far", c.Far);
        rows.push_back(std::move(row));
    }
    return tmpl::Value::list(std::move(rows));
}

}  // namespace handlers
