/*
 * Turns what a handler knows about the page and its viewer into the template map the layout reads.
 * The builders for the different kinds of page fill a Chrome, directly or through one another, and
 * PageData copies over the fields that hold a value. They differ mainly in how they derive the two
 * navigation flags from the role, so a new kind of page has to make its own choice there. Nothing
 * is kept between calls.
 */
#include "handlers/page_data.h"

#include <string>

#include "handlers/session_user.h"

namespace handlers {

tmpl::Map PageData(const Chrome& chrome) {
    tmpl::Map data;
    data.set("Title", chrome.title);
    data.set("IsAuthenticated", chrome.isAuthenticated);
    // An unset optional leaves its key out altogether, whereas a flag that is false is still
    // written as a present key.
    if (chrome.role) {
        data.set("Role", *chrome.role);
    }
    if (chrome.showAdminNav) {
        data.set("ShowAdminNav", *chrome.showAdminNav);
    }
    if (chrome.showVolunteerNav) {
        data.set("ShowVolunteerNav", *chrome.showVolunteerNav);
    }
    if (chrome.userName) {
        data.set("UserName", *chrome.userName);
    }
    if (chrome.activeSection) {
        data.set("ActiveSection", *chrome.activeSection);
    }
    return data;
}

tmpl::Map SignedOutPageData(std::string_view title, std::optional<std::string_view> section) {
    return PageData({.title = title, .activeSection = section});
}

tmpl::Map AdminPageData(std::string_view title, std::string_view section, std::string_view userName,
                        std::optional<tmpl::Value> role) {
    return PageData({.title = title,
                     .isAuthenticated = true,
                     .role = std::move(role),
                     .showAdminNav = true,
                     .userName = userName,
                     .activeSection = section});
}

tmpl::Map AdminPageData(web::Request& r, std::string_view title, std::string_view section) {
    // A failed name lookup does not fail the page: UserName is still set, to "", because an empty
    // view is a value and not nullopt.
    const std::string userName = GetCurrentUserName(r).value_or("");
    return AdminPageData(title, section, userName);
}

tmpl::Map MemberPageData(std::string_view title, std::string_view section, std::int64_t role,
                         std::string_view userName) {
    // The two flags are opposites, so exactly one navigation is flagged: role 0, which
    // ProfileHandler passes when the token has no role, gets the volunteer one.
    return PageData({.title = title,
                     .isAuthenticated = true,
                     .showAdminNav = role == 1,
                     .showVolunteerNav = role != 1,
                     .userName = userName,
                     .activeSection = section});
}

tmpl::Map PostsPageData(std::string_view title, std::string_view section, std::int64_t role,
                        std::string_view userName) {
    // Roles outside 1 to 3 get both flags false, so role 0 has no navigation flagged here, unlike
    // in MemberPageData.
    return PageData({.title = title,
                     .isAuthenticated = true,
                     .showAdminNav = role == 1,
                     .showVolunteerNav = role == 2 || role == 3,
                     .userName = userName,
                     .activeSection = section});
}

tmpl::Map PollPageData(std::string_view title, std::string_view section, std::string_view userName) {
    return AdminPageData(title, section, userName);
}

tmpl::Map SchedulePageData(std::string_view title, std::string_view section, std::int64_t role,
                           bool isAuthenticated) {
    // Role 2 leaves both flags false and relies on the layout's own rule for that role.
    return PageData({.title = title,
                     .isAuthenticated = isAuthenticated,
                     .role = tmpl::Value(role),
                     .showAdminNav = role == 1,
                     .showVolunteerNav = role == 3,
                     .activeSection = section});
}

}  // namespace handlers
