#pragma once

// Leading the field: turfs handed out as walk lists (admins), the team lead's page of their team (role 2),
// and the day as it happens on the admin's dashboard.

#include "web/request.h"
#include "web/response.h"

namespace handlers {

// The admin's turfs with their progress (GET /turfs).
void TurfsHandler(web::ResponseWriter& w, web::Request& r);
// A turf drawn anew or edited: the filter, the doors it finds on a map, and the form that saves it.
void TurfEditHandler(web::ResponseWriter& w, web::Request& r);
void TurfSaveHandler(web::ResponseWriter& w, web::Request& r);
void TurfDeleteHandler(web::ResponseWriter& w, web::Request& r);
// A turf's doors given to a volunteer or to a team lead's team for a date and a time window.
void TurfAssignHandler(web::ResponseWriter& w, web::Request& r);
// The turf's appointments without a visit withdrawn.
void TurfWithdrawHandler(web::ResponseWriter& w, web::Request& r);

// The team lead's page: each member's day, the doors to move between members, the team's turfs.
void MyTeamHandler(web::ResponseWriter& w, web::Request& r);
void MyTeamMoveHandler(web::ResponseWriter& w, web::Request& r);
// Whether the signed-in user is a team lead ({"lead":true}), for the navigation's "My team" link on pages
// whose data does not say the role.
void MyTeamLeadHandler(web::ResponseWriter& w, web::Request& r);

// The day as it happens: the page (GET /today) and its figures as JSON for the dashboard's panel.
void TodayHandler(web::ResponseWriter& w, web::Request& r);
void TodayFiguresHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace handlers
