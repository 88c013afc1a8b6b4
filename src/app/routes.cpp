#include "app/routes.h"

#include "app/middleware.h"
#include "app/pages.h"
#include "handlers/handlers.h"
#include "web/fileserver.h"
#include "web/server.h"

namespace app {
namespace {

web::Handler Chain(Guard guard, web::Handler handler) {
    switch (guard) {
        case Guard::None:
            return handler;
        case Guard::Session:
            return authMiddleware(std::move(handler));
        case Guard::Admin:
            return authMiddleware(adminMiddleware(std::move(handler)));
        case Guard::Volunteer:
            return authMiddleware(volunteerMiddleware(std::move(handler)));
    }
    return handler;
}

}  // namespace

std::vector<Route> Routes() {
    // Campaign pages whose handlers are not built yet keep their guards and show the root page behind them,
    // as the path did before it had a route of its own.
    const web::Handler pending = HomeHandler;
    return {
        {"/", Guard::None, HomeHandler},
        {"/login", Guard::None, handlers::LoginHandler},
        {"/register", Guard::None, handlers::RegisterHandler},
        {"/logout", Guard::Session, handlers::LogoutHandler},
        {"/profile", Guard::Session, handlers::ProfileHandler},
        {"/profile/update", Guard::Session, handlers::ProfileUpdateHandler},
        {"/dashboard", Guard::Admin, pending},
        {"/volunteers", Guard::Admin, pending},
        {"/volunteer/edit", Guard::Admin, pending},
        {"/team_builder", Guard::Admin, pending},
        {"/team_builder/remove_volunteer", Guard::Admin, pending},
        {"/addresses", Guard::Admin, pending},
        {"/assign_address", Guard::Admin, pending},
        {"/remove_assigned_address", Guard::Admin, pending},
        {"/posts", Guard::Admin, pending},
        {"/volunteer/dashboard", Guard::Volunteer, pending},
        {"/volunteer/Addresses", Guard::Volunteer, pending},
        {"/schedual", Guard::Volunteer, schedualHandler},
        {"/poll", Guard::Volunteer, pending},
    };
}

void RegisterRoutes(web::ServeMux& mux) {
    mux.handle("/static/", web::StripPrefix("/static/", web::FileServer("static")));
    mux.handle("/uploads/", web::StripPrefix("/uploads/", web::FileServer("uploads")));
    // The files are served on the I/O threads; application handlers wait on the database or bcrypt, so they
    // run on the worker pool.
    for (auto& route : Routes()) {
        mux.handle(route.pattern, web::OnWorkers(Chain(route.guard, std::move(route.handler))));
    }
}

}  // namespace app
