#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/posts.h"
#include "models/records.h"
#include "pg/error.h"
#include "pg/params.h"
#include "web/request.h"
#include "web/response.h"

namespace handlers {

// The posts of a listing, each row that could not be read logged with "Row scan error:"; a failed listing
// logs "Database query error:", answers 500 and gives nothing.
std::optional<std::vector<models::Post>> fetchPosts(web::ResponseWriter& w,
                                                    pg::Result<models::PostListing> listing);

// Sessions.
struct SessionToken {
    std::string token;
    std::chrono::system_clock::time_point expirationTime;
};
// Signs a session token for the user, valid for 12 hours from now; the error in words for the log.
base::Result<SessionToken, std::string> createJWTToken(std::int64_t userID, std::int64_t role);
void setSessionCookie(web::ResponseWriter& w, const std::string& token,
                      std::chrono::system_clock::time_point expirationTime);
void clearSessionCookie(web::ResponseWriter& w);
// The landing path of a role.
std::string getDefaultRedirectURL(std::int64_t role);
void LoginHandler(web::ResponseWriter& w, web::Request& r);
void LogoutHandler(web::ResponseWriter& w, web::Request& r);

// Registration.
void RegisterHandler(web::ResponseWriter& w, web::Request& r);
void renderRegisterError(web::ResponseWriter& w, std::string_view message);
// The roles anyone may register, as JSON {"roles": [...]}, for the registration form's script.
void RegisterRolesHandler(web::ResponseWriter& w, web::Request& r);
// Admin invitations: an admin's page that makes a single-use code (POST) and shows it once, and the form with
// which its holder registers as an admin.
void InvitationsHandler(web::ResponseWriter& w, web::Request& r);
void InvitedRegisterHandler(web::ResponseWriter& w, web::Request& r);

// The signed-in user's own profile.
void ProfileHandler(web::ResponseWriter& w, web::Request& r);
void ProfileUpdateHandler(web::ResponseWriter& w, web::Request& r);

// The admin's posts board: a POST stores a post with an optional image, every other method lists the admin's
// own posts, newest first.
void PostsHandler(web::ResponseWriter& w, web::Request& r);
// POST /posts/edit and /posts/delete: the author's own post changed or deleted, its replaced image removed.
void PostEditHandler(web::ResponseWriter& w, web::Request& r);
void PostDeleteHandler(web::ResponseWriter& w, web::Request& r);
// The address list and the appointments made and withdrawn from it (records in models/addresses.h).
void AddressHandler(web::ResponseWriter& w, web::Request& r);
void AssignAddressHandler(web::ResponseWriter& w, web::Request& r);
void RemoveAssignedAddressHandler(web::ResponseWriter& w, web::Request& r);
// Campaign administration: the dashboard, the roster and its edits, the team builder.
void AdminDashboardHandler(web::ResponseWriter& w, web::Request& r);
void VolunteerHandler(web::ResponseWriter& w, web::Request& r);
// A searchable roster of the admin's team leads and volunteers, a page of them at a time.
void RosterHandler(web::ResponseWriter& w, web::Request& r);
void EditVolunteerHandler(web::ResponseWriter& w, web::Request& r);
void TeamBuilderHandler(web::ResponseWriter& w, web::Request& r);
void RemoveVolunteerHandler(web::ResponseWriter& w, web::Request& r);

// Field work: the volunteer's dashboard, appointments and the door-to-door poll.
void VolunteerPostsHandler(web::ResponseWriter& w, web::Request& r);
void VolunteerAppointmentHandler(web::ResponseWriter& w, web::Request& r);
void PollHandler(web::ResponseWriter& w, web::Request& r);

// Field kit: the map's settings for the appointments page ({"tileUrl": MAP_TILE_URL}).
void MapConfigHandler(web::ResponseWriter& w, web::Request& r);
// Field kit: who is signed in ({"user": "ID"}), so the outbox keeps and sends each user's answers apart.
void SessionUserHandler(web::ResponseWriter& w, web::Request& r);

// Territory: the address import page (upload, column mapping, import with a report of refused lines).
void AddressImportHandler(web::ResponseWriter& w, web::Request& r);
// Territory: the poll answers added up by quadrant and street, and the CSV exports.
void ResultsHandler(web::ResponseWriter& w, web::Request& r);
void ResponsesCsvHandler(web::ResponseWriter& w, web::Request& r);
void AppointmentsCsvHandler(web::ResponseWriter& w, web::Request& r);
// Territory: addresses filtered by street, quadrant, assignment and validation, paged by key.
void DoorsHandler(web::ResponseWriter& w, web::Request& r);
// Territory: every door the doors filter matches assigned to one volunteer, one appointment each.
void BulkAssignHandler(web::ResponseWriter& w, web::Request& r);
// Territory: one assigned door's confirmation page, its withdrawal, the undo of that, and its reassignment;
// the recorded bulk assignments and the withdrawal of one as a whole.
void DoorChangeHandler(web::ResponseWriter& w, web::Request& r);
void DoorWithdrawHandler(web::ResponseWriter& w, web::Request& r);
void DoorRestoreHandler(web::ResponseWriter& w, web::Request& r);
void DoorReassignHandler(web::ResponseWriter& w, web::Request& r);
void BulkAssignmentsHandler(web::ResponseWriter& w, web::Request& r);
void BulkWithdrawHandler(web::ResponseWriter& w, web::Request& r);
// Territory: every door the doors filter matches, as points or grid cells for the map.
void DoorsMapHandler(web::ResponseWriter& w, web::Request& r);

// Door outcomes: the visit form of a door (GET) and the visit it sends (POST), and the history of the
// volunteer's doors as JSON for the appointments page.
void VisitsHandler(web::ResponseWriter& w, web::Request& r);
void VisitDoorsHandler(web::ResponseWriter& w, web::Request& r);
// Do not knock: the admin's list, and marking, confirming and lifting.
void DoNotKnockHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace handlers
