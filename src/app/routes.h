#pragma once

#include <string>
#include <vector>

#include "app/context.h"
#include "web/mux.h"
#include "web/response.h"

namespace app {

enum class Guard {
    None,       // public
    Session,    // the session check only
    Admin,      // the session check, then the admin gate
    Volunteer,  // the session check, then the volunteer gate
    TeamLead,   // the session check, then the team lead gate
};

struct Route {
    std::string pattern;
    Guard guard;
    web::Handler handler;
};

// The handler behind its guard's checks; a Session, Admin or Volunteer guard checks the session with the
// context's key and clock.
web::Handler Guarded(Guard guard, web::Handler handler, const Context& context);

// The application routes in the order of registration (the two file routes come first, see RegisterRoutes).
std::vector<Route> Routes();

// Points models::DB at the context's pool, then registers "/static/" and "/uploads/" and every application
// route with its own guard chain; each guarded route gets its own session-check instance.
void RegisterRoutes(web::ServeMux& mux, const Context& context);

// The whole site: every answer of next carries the browser-hardening headers (images also from the host of
// the context's MAP_TILE_URL, when set), and state-changing cross-origin requests are refused before any
// route sees them.
web::Handler Protect(web::Handler next, const Context& context);

}  // namespace app
