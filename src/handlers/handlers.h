#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pg/error.h"
#include "web/request.h"
#include "web/response.h"

namespace handlers {

struct NavFlags {
    bool ShowAdminNav = false;
    bool ShowVolunteerNav = false;
};

// The rule of the posts pages: the admin navigation for role 1, the volunteer navigation for roles 2 and 3.
NavFlags getNavFlags(std::int64_t role);

// Sessions.
struct TokenResult {
    std::string token;
    std::chrono::system_clock::time_point expirationTime;
    std::optional<std::string> error;
};
// Signs a session token for the user, valid for 12 hours from now.
TokenResult createJWTToken(std::int64_t userID, std::int64_t role);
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

// The signed-in user's own profile.
void ProfileHandler(web::ResponseWriter& w, web::Request& r);
void ProfileUpdateHandler(web::ResponseWriter& w, web::Request& r);

// Field work: the volunteer's dashboard, appointments and the door-to-door poll.
struct VolunteerStatistics {
    std::int64_t AppointmentsToday = 0;
    std::int64_t AppointmentsThisWeek = 0;
    std::int64_t TotalAppointments = 0;
    std::int64_t PollsCompleted = 0;
    std::int64_t PollsRemaining = 0;
    std::int64_t LawnSignsRequested = 0;
    std::int64_t BannerSignsRequested = 0;
    std::int64_t PollCompletionPercent = 0;
};
// The user's appointment, poll and sign counters, today and the week taken in local time.
base::Result<VolunteerStatistics, pg::Error> getVolunteerStatistics(std::int64_t userID);
void VolunteerPostsHandler(web::ResponseWriter& w, web::Request& r);
void VolunteerAppointmentHandler(web::ResponseWriter& w, web::Request& r);
void PollHandler(web::ResponseWriter& w, web::Request& r);

// Field kit: the map's settings for the appointments page ({"tileUrl": MAP_TILE_URL}).
void MapConfigHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace handlers
