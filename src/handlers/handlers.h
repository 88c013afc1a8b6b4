#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The admin's posts board: a POST stores a post with an optional image, every other method lists the admin's
// own posts, newest first.
void PostsHandler(web::ResponseWriter& w, web::Request& r);
// The address list and the appointments made and withdrawn from it (records in admin_addresses.h).
void AddressHandler(web::ResponseWriter& w, web::Request& r);
void AssignAddressHandler(web::ResponseWriter& w, web::Request& r);
void RemoveAssignedAddressHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace handlers
