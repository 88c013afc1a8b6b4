#pragma once

#include <string>
#include <vector>

#include "web/mux.h"
#include "web/response.h"

namespace app {

enum class Guard {
    None,       // public
    Session,    // the session check only
    Admin,      // the session check, then the admin gate
    Volunteer,  // the session check, then the volunteer gate
};

struct Route {
    std::string pattern;
    Guard guard;
    web::Handler handler;
};

// The handler behind its guard's checks; a Session, Admin or Volunteer guard reads its key as it is built.
web::Handler Guarded(Guard guard, web::Handler handler);

// The application routes in the order of registration (the two file routes come first, see RegisterRoutes).
std::vector<Route> Routes();

// Registers "/static/" and "/uploads/", then every application route with its own guard chain; each guarded
// route gets its own session-check instance, built (and its key read) as it is registered.
void RegisterRoutes(web::ServeMux& mux);

// The whole site: every answer of next carries the browser-hardening headers (images also from the host of
// MAP_TILE_URL, when set), and state-changing cross-origin requests are refused before any route sees them.
web::Handler Protect(web::Handler next);

}  // namespace app
