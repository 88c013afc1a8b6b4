// Taking back and moving what the doors page assigned: one door's appointment withdrawn (after a confirmation
// page that works without scripts) or given to another volunteer, each with an undo on the page that follows,
// and a bulk assignment withdrawn as a whole. Every page links back to the doors page it came from, filter
// and page kept.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "handlers/assignment.h"
#include "handlers/doors.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/appointments.h"
#include "models/db.h"
#include "models/door_assignments.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

// The value comes from the request and ends up in links and in a redirect, so only the doors page
// itself, with or without a query, is accepted. "/doors?page=2" is kept, while "/doors/bulk",
// "/doorstep" or another site's address becomes "/doors".
std::string DoorsPageBack(const web::Values& values) {
    const std::string back(values.get("back"));
    return back == "/doors" || back.starts_with("/doors?") ? back : "/doors";
}

namespace {

// Folds a missing, unreadable, zero or negative value into 0, so callers have one test for "no
// usable ID" and never pass such a number on to the models.
std::int64_t PositiveID(const web::Values& values, std::string_view name) {
    const auto id = base::ParseInt(values.get(name), {.plus = false});
    return id && *id > 0 ? *id : 0;
}

// One name and value pair for the undo form, which posts it back to the handler named by
// undoAction.
tmpl::Value Field(std::string_view name, std::string value) {
    tmpl::Map field;
    field.set("Name", name);
    field.set("Value", std::move(value));
    return field;
}

// The page that follows a change: what was done, and the form that undoes it when there is one.
struct Done {
    // Used twice, as the title of the page and as its heading.
    std::string heading;
    std::string message;
    std::string undoAction;  // empty: nothing to undo
    std::string undoLabel;
    std::vector<tmpl::Value> undoFields;
    // Filled only by a bulk withdrawal, with the addresses its result lists as kept; the other
    // changes leave it empty.
    std::vector<tmpl::Value> kept;
};

// Takes the page by value because it adds to the undo fields and then moves the lists into the
// template data.
void RenderDone(web::ResponseWriter& w, web::Request& r, Done done, const std::string& back) {
    tmpl::Map data = AdminPageData(r, done.heading, "address");
    data.set("Heading", done.heading);
    data.set("Message", done.message);
    data.set("UndoAction", done.undoAction);
    data.set("UndoLabel", done.undoLabel);
    // The undo is itself a change whose handler reads "back" from its form, so without this field
    // it would lead to the plain doors page and lose the filter.
    done.undoFields.push_back(Field("back", back));
    data.set("UndoFields", tmpl::Value::list(std::move(done.undoFields)));
    data.set("Kept", tmpl::Value::list(std::move(done.kept)));
    data.set("Back", back);
    utils::Render(w, "address/door_done.html", data);
}

// The one wording of a date and time in these pages, so that the confirmation and the messages
// after a change read alike.
std::string Slot(const models::DoorHolder& holder) {
    return fmt::format("{} at {}", holder.Date, holder.Time);
}

// Needs a door that is held, as it shows the holder and the slot. The list of volunteers is read
// first, so that a failure there is answered before anything is rendered.
void RenderDoor(web::ResponseWriter& w, web::Request& r, const models::HeldDoor& door,
                const std::string& back, bool askAgain) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto volunteers = models::AdminVolunteerNames(*models::DB, admin);
    if (!volunteers) {
        logging::Line("Doors query error:", volunteers.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }
    std::vector<tmpl::Value> users;
    for (const auto& [id, name] : *volunteers) {
        // The present holder is left out, since the list offers the volunteers the door can be
        // given to instead.
        if (id == door.Holder.VolunteerID) {
            continue;
        }
        tmpl::Map user;
        user.set("UserID", std::to_string(id));
        user.set("Name", name);
        users.emplace_back(std::move(user));
    }
    tmpl::Map data = AdminPageData(r, "Change an assigned door", "address");
    data.set("AddressID", door.AddressID);
    data.set("Address", door.Address);
    data.set("Volunteer", door.Holder.Volunteer);
    data.set("Slot", Slot(door.Holder));
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("AskAgain", askAgain);
    data.set("Back", back);
    utils::Render(w, "address/door_change.html", data);
}

// The details go to the log under the caller's label, and the browser gets only a general text.
// The caller must return afterwards, as the reply is already written.
void DatabaseError(web::ResponseWriter& w, const char* label, const pg::Error& error) {
    logging::Line(label, error);
    web::Error(w, "Database error", 500);
}

// The confirmation page of one of the admin's held doors (`askAgain`: it says the box was not ticked);
// another's door, or a free one, is missing.
void ShowHeldDoor(web::ResponseWriter& w, web::Request& r, std::int64_t admin, std::int64_t address,
                  const std::string& back, bool askAgain) {
    auto door = models::FindHeldDoor(*models::DB, admin, address);
    if (!door) {
        DatabaseError(w, "Door change error:", door.error());
    } else if (!*door) {
        web::Error(w, "Appointment not found", 404);
    } else {
        RenderDoor(w, r, **door, back, askAgain);
    }
}

// The form of a change, which is posted; nullptr once answered otherwise (anything but a POST goes to
// `page`).
const web::Values* ChangeForm(web::ResponseWriter& w, web::Request& r, const char* page) {
    // These addresses change data, so opening one by GET changes nothing and leads to a page
    // instead.
    if (r.method != "POST") {
        web::Redirect(w, r, page, 303);
        return nullptr;
    }
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return nullptr;
    }
    // Points into the request, so it is valid only as long as the request is.
    return &r.form();
}

}  // namespace

void DoorChangeHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values query = r.query();
    const std::int64_t address = PositiveID(query, "address_id");
    if (address == 0) {
        web::Error(w, "Invalid address ID", 400);
        return;
    }
    // The box has not been offered yet, so the page opens without the reminder to tick it.
    ShowHeldDoor(w, r, GetCurrentUserID(w, r), address, DoorsPageBack(query), false);
}

// Withdraws one door in two rounds: without confirm=yes the confirmation page is shown again and
// nothing changes, and with it the appointment is withdrawn. The page that follows carries all
// that DoorRestoreHandler needs to make the appointment again.
void DoorWithdrawHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values* posted = ChangeForm(w, r, "/doors");
    if (!posted) {
        return;
    }
    const web::Values& form = *posted;
    const std::string back = DoorsPageBack(form);
    const std::int64_t admin = GetCurrentUserID(w, r);
    const std::int64_t address = PositiveID(form, "address_id");
    if (address == 0) {
        web::Error(w, "Invalid address ID", 400);
        return;
    }
    if (form.get("confirm") != "yes") {
        // Not confirmed: the confirmation again, saying what it takes.
        ShowHeldDoor(w, r, admin, address, back, true);
        return;
    }
    auto withdrawn = models::WithdrawDoor(*models::DB, admin, address);
    if (!withdrawn) {
        if (std::holds_alternative<models::DoorRefusal>(withdrawn.error())) {
            web::Error(w, "Appointment not found", 404);
        } else {
            DatabaseError(w, "Door withdrawal error:", std::get<pg::Error>(withdrawn.error()));
        }
        return;
    }
    // The door as it was before the withdrawal. The message and the undo are both built from it,
    // because the appointment can no longer be looked up by its door.
    const models::HeldDoor& was = *withdrawn;
    Done done{.heading = "Appointment withdrawn",
              .message = fmt::format("{} is free again: {}'s appointment on {} is withdrawn.", was.Address,
                                     was.Holder.Volunteer, Slot(was.Holder)),
              .undoAction = "/doors/restore",
              .undoLabel = fmt::format("Undo: give it back to {}", was.Holder.Volunteer),
              .undoFields = {Field("address_id", std::to_string(was.AddressID)),
                             Field("user_id", std::to_string(was.Holder.VolunteerID)),
                             Field("appointment_date", was.Holder.Date), Field("time", was.Holder.Time)},
              .kept = {}};
    // Sent only for an appointment that was part of a bulk assignment. DoorRestoreHandler reads an
    // absent bulk_id as 0 and then skips the rejoining.
    if (was.Bulk > 0) {
        done.undoFields.push_back(Field("bulk_id", std::to_string(was.Bulk)));
    }
    RenderDone(w, r, std::move(done), back);
}

// The undo of a withdrawal, carried out as a new assignment from the posted fields. Since those
// fields come from the browser and time may have passed, everything is checked afresh: the slot,
// the link to the volunteer, and whether the door or the time has been taken meanwhile.
void DoorRestoreHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values* posted = ChangeForm(w, r, "/doors");
    if (!posted) {
        return;
    }
    const web::Values& form = *posted;
    const std::string back = DoorsPageBack(form);
    const std::int64_t address = PositiveID(form, "address_id");
    const std::int64_t volunteer = PositiveID(form, "user_id");
    if (address == 0 || volunteer == 0) {
        web::Error(w, "User ID and Address ID are required", 400);
        return;
    }
    const std::string date(form.get("appointment_date"));
    const std::string time(form.get("time"));
    // An undo page left open past the appointment's day is refused here, as the date then lies in
    // the past.
    if (const auto refused = CheckSlot(date, time)) {
        web::Error(w, *refused, 400);
        return;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto assigned = models::AssignAddress(*models::DB, admin, volunteer, address, date, time);
    if (!assigned) {
        if (const auto* refusal = std::get_if<models::AssignRefusal>(&assigned.error())) {
            // Each case answers and returns. A refusal that fell through would make the std::get
            // below throw std::bad_variant_access, so a new AssignRefusal needs its own case.
            switch (*refusal) {
                case models::AssignRefusal::NotLinked:
                    web::Error(w, "Invalid user selection", 400);
                    return;
                case models::AssignRefusal::AddressTaken:
                    web::Error(w, "This address is already assigned to another user", 400);
                    return;
                case models::AssignRefusal::SlotBooked:
                    web::Error(w, "User already has an appointment at this date and time", 400);
                    return;
            }
        }
        DatabaseError(w, "Door restore error:", std::get<models::AssignError>(assigned.error()).error);
        return;
    }
    // Given back, the appointment belongs to the bulk assignment that made it again.
    if (const std::int64_t bulk = PositiveID(form, "bulk_id"); bulk > 0) {
        // Runs only once the appointment exists again. A failure is logged and no more, because
        // the door has already been given back and an error page would suggest otherwise.
        if (auto joined = models::RejoinBulk(*models::DB, admin, bulk, volunteer, address); !joined) {
            logging::Line("Door restore error:", joined.error());
        }
    }
    // Read again so that the message shows what is stored now, not what the form said. If the door
    // cannot be read or is no longer held, the admin simply goes back to the doors page, as the
    // assignment itself has succeeded.
    auto door = models::FindHeldDoor(*models::DB, admin, address);
    if (!door || !*door) {
        web::Redirect(w, r, back, 303);
        return;
    }
    Done done{.heading = "Appointment given back",
              .message = fmt::format("{} is {}'s again, on {}.", (*door)->Address, (*door)->Holder.Volunteer,
                                     Slot((*door)->Holder)),
              .undoAction = "",
              .undoLabel = "",
              .undoFields = {},
              .kept = {}};
    RenderDone(w, r, std::move(done), back);
}

// Gives a held door to another volunteer. It also serves as its own undo: the page that follows
// posts here again with the earlier holder's ID.
void DoorReassignHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values* posted = ChangeForm(w, r, "/doors");
    if (!posted) {
        return;
    }
    const web::Values& form = *posted;
    const std::string back = DoorsPageBack(form);
    const std::int64_t address = PositiveID(form, "address_id");
    if (address == 0) {
        web::Error(w, "Invalid address ID", 400);
        return;
    }
    const std::int64_t volunteer = PositiveID(form, "user_id");
    // Kept apart from the address check because the form may be sent with nobody chosen, which
    // deserves its own message.
    if (volunteer == 0) {
        web::Error(w, "Choose a volunteer", 400);
        return;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    auto moved = models::ReassignDoor(*models::DB, admin, address, volunteer);
    if (!moved) {
        if (const auto* refusal = std::get_if<models::DoorRefusal>(&moved.error())) {
            // As in DoorRestoreHandler, each refusal has to return before the std::get below,
            // which expects a database error.
            switch (*refusal) {
                case models::DoorRefusal::Missing:
                    web::Error(w, "Appointment not found", 404);
                    return;
                case models::DoorRefusal::NotLinked:
                    web::Error(w, "Invalid user selection", 400);
                    return;
                case models::DoorRefusal::SlotBooked:
                    web::Error(w, "User already has an appointment at this date and time", 400);
                    return;
            }
        }
        DatabaseError(w, "Door reassignment error:", std::get<pg::Error>(moved.error()));
        return;
    }
    // Holds the earlier holder, not the new one, which is why the new volunteer's name has to be
    // looked up separately.
    const models::HeldDoor& was = *moved;
    auto name = models::VolunteerName(*models::DB, volunteer);
    if (!name) {
        DatabaseError(w, "Door reassignment error:", name.error());
        return;
    }
    // If door 12 moves from volunteer 5 to volunteer 8, the undo posts address_id 12 and user_id
    // 5. That request then finds 8 as the earlier holder and offers the way back to 8 in turn.
    Done done{.heading = "Appointment reassigned",
              .message = fmt::format("{} on {} is now {}'s (it was {}'s).", was.Address, Slot(was.Holder),
                                     *name, was.Holder.Volunteer),
              .undoAction = "/doors/reassign",
              .undoLabel = fmt::format("Undo: give it back to {}", was.Holder.Volunteer),
              .undoFields = {Field("address_id", std::to_string(was.AddressID)),
                             Field("user_id", std::to_string(was.Holder.VolunteerID))},
              .kept = {}};
    RenderDone(w, r, std::move(done), back);
}

// One page for two uses: with a usable id it shows that bulk assignment alone, ready to be
// withdrawn, and otherwise the recent ones. An id that is zero or unreadable therefore gives the
// list, while a positive one that is not found gives 404.
void BulkAssignmentsHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values query = r.query();
    const std::int64_t admin = GetCurrentUserID(w, r);
    const std::int64_t bulk = PositiveID(query, "id");
    std::vector<models::BulkAssignment> shown;
    if (bulk > 0) {
        auto found = models::FindBulkAssignment(*models::DB, admin, bulk);
        if (!found) {
            DatabaseError(w, "Bulk assignments error:", found.error());
            return;
        }
        if (!*found) {
            web::Error(w, "Bulk assignment not found", 404);
            return;
        }
        shown.push_back(std::move(**found));
    } else {
        auto recent = models::RecentBulkAssignments(*models::DB, admin);
        if (!recent) {
            DatabaseError(w, "Bulk assignments error:", recent.error());
            return;
        }
        shown = std::move(*recent);
    }
    std::vector<tmpl::Value> items;
    // The texts are moved out of the entries, so the entries must not be read after this loop.
    for (models::BulkAssignment& b : shown) {
        tmpl::Map item;
        item.set("ID", b.ID);
        item.set("Volunteer", std::move(b.Volunteer));
        item.set("Date", std::move(b.Date));
        item.set("MadeAt", std::move(b.MadeAt));
        item.set("Doors", b.Doors);
        items.emplace_back(std::move(item));
    }
    tmpl::Map data =
        AdminPageData(r, bulk > 0 ? "Withdraw a bulk assignment" : "Bulk assignments", "address");
    // Tells the template which of the two uses it has, as a list of recent ones may also hold just
    // one entry.
    data.set("One", bulk > 0);
    data.set("Bulks", tmpl::Value::list(std::move(items)));
    // Set by the redirect in BulkWithdrawHandler when the form came without its confirmation.
    data.set("AskAgain", query.get("confirm") == "missing");
    data.set("Back", DoorsPageBack(query));
    utils::Render(w, "address/bulk_assignments.html", data);
}

// Withdraws a bulk assignment as a whole once it is confirmed. Unlike the withdrawal of a single
// door, the page that follows offers no undo, and it lists the addresses that were kept.
void BulkWithdrawHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values* posted = ChangeForm(w, r, "/doors/bulk");
    if (!posted) {
        return;
    }
    const web::Values& form = *posted;
    const std::string back = DoorsPageBack(form);
    const std::int64_t bulk = PositiveID(form, "id");
    if (bulk == 0) {
        web::Error(w, "Invalid bulk assignment", 400);
        return;
    }
    if (form.get("confirm") != "yes") {
        // Returns to the page of this one bulk assignment, where the marker in the query brings up
        // the reminder. The number was parsed above, so it can go into the address as it is.
        web::Redirect(w, r, fmt::format("/doors/bulk?id={}&confirm=missing", bulk), 303);
        return;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    // Read before the withdrawal, only to name the volunteer and the date in the message. Finding
    // nothing is not an error here: the withdrawal below decides whether the answer is 404.
    auto found = models::FindBulkAssignment(*models::DB, admin, bulk);
    if (!found) {
        DatabaseError(w, "Bulk withdrawal error:", found.error());
        return;
    }
    auto withdrawn = models::WithdrawBulk(*models::DB, admin, bulk);
    if (!withdrawn) {
        if (std::holds_alternative<models::DoorRefusal>(withdrawn.error())) {
            web::Error(w, "Bulk assignment not found", 404);
        } else {
            DatabaseError(w, "Bulk withdrawal error:", std::get<pg::Error>(withdrawn.error()));
        }
        return;
    }
    std::vector<tmpl::Value> kept;
    for (std::string& address : withdrawn->Kept) {
        kept.emplace_back(std::move(address));
    }
    // Stays empty when the lookup found nothing, and the message then ends right after
    // "withdrawn".
    const std::string whose =
        *found ? fmt::format(" from {} on {}", (*found)->Volunteer, (*found)->Date) : "";
    // A count of 1 gives "1 appointment withdrawn", while 0 and 3 both take the plural.
    const std::int64_t n = withdrawn->Withdrawn;
    Done done{.heading = "Bulk assignment withdrawn",
              .message = fmt::format("{} appointment{} withdrawn{}.", n, n == 1 ? "" : "s", whose),
              .undoAction = "",
              .undoLabel = "",
              .undoFields = {},
              .kept = std::move(kept)};
    RenderDone(w, r, std::move(done), back);
}

}  // namespace handlers
