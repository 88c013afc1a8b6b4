#pragma once

// The data every page carries for templates/layout.html, built here for each kind of page; a handler adds its
// own keys to the map it is given. The layout reads the navigation flags with two rules of its own: the poll
// form's section shows the volunteer navigation, and role 2 always sees it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tmpl/value.h"
#include "web/request.h"

namespace handlers {

// The layout's keys; an empty one is left out of the page. PageData sets them in this order: Title,
// IsAuthenticated, Role, ShowAdminNav, ShowVolunteerNav, UserName, ActiveSection.
struct Chrome {
    std::string_view title;
    bool isAuthenticated = false;
    std::optional<tmpl::Value> role = std::nullopt;
    std::optional<bool> showAdminNav = std::nullopt;
    std::optional<bool> showVolunteerNav = std::nullopt;
    std::optional<std::string_view> userName = std::nullopt;
    std::optional<std::string_view> activeSection = std::nullopt;
};

tmpl::Map PageData(const Chrome& chrome);

// A visitor's page: Title and IsAuthenticated false, and the section when given.
tmpl::Map SignedOutPageData(std::string_view title, std::optional<std::string_view> section = std::nullopt);

// An admin page: the admin navigation with its section and the signed-in name.
// Role only for the admin pages whose templates read it.
tmpl::Map AdminPageData(std::string_view title, std::string_view section, std::string_view userName,
                        std::optional<tmpl::Value> role = std::nullopt);
// The same with the signed-in name read from the database now.
tmpl::Map AdminPageData(web::Request& r, std::string_view title, std::string_view section);

// A page of any signed-in role: the admin navigation for role 1, the volunteer navigation for every other.
tmpl::Map MemberPageData(std::string_view title, std::string_view section, std::int64_t role,
                         std::string_view userName);

// The posts pages: the admin navigation for role 1, the volunteer navigation for roles 2 and 3 only.
tmpl::Map PostsPageData(std::string_view title, std::string_view section, std::int64_t role,
                        std::string_view userName);

// The poll form, served to team leads and volunteers only: ShowAdminNav whatever the role, which the layout
// turns into the volunteer navigation for the form's section.
tmpl::Map PollPageData(std::string_view title, std::string_view section, std::string_view userName);

// The schedule page: Role, the admin navigation for role 1, the volunteer navigation for role 3 only; no
// name.
tmpl::Map SchedulePageData(std::string_view title, std::string_view section, std::int64_t role,
                           bool isAuthenticated);

}  // namespace handlers
