/*
 * Puts the site together: which handler serves which path, behind which checks and on which
 * threads. RegisterRoutes first sets the globals the handlers rely on, then takes the table from
 * Routes, wraps each entry with Guarded and hands it to the mux, counted by Ops when there is one.
 * Protect is a separate step that wraps a finished handler, such as the mux, in the browser
 * hardening. All of this is setup work, to be done before requests are served.
 */
#include "app/routes.h"

#include "app/middleware.h"
#include "app/ops.h"
#include "app/pages.h"
#include "handlers/handlers.h"
#include "handlers/questions.h"
#include "handlers/turfs.h"
#include "handlers/uploads.h"
#include "models/db.h"
#include "web/fileserver.h"
#include "web/hardening.h"
#include "web/server.h"
#include "web/static_files.h"

namespace app {

// Builds the chain from the inside out: the handler is wrapped by its role gate, and that by the
// session check, which therefore runs first.
web::Handler Guarded(Guard guard, web::Handler handler, const Context& context) {
    switch (guard) {
        case Guard::None:
            return handler;
        case Guard::Session:
            return authMiddleware(std::move(handler), context);
        case Guard::Admin:
            // The order matters: the gate reads the "user_role" that the session check puts on the
            // request. The other way round it would find no role and send everyone to "/".
            return authMiddleware(adminMiddleware(std::move(handler)), context);
        case Guard::Volunteer:
            return authMiddleware(volunteerMiddleware(std::move(handler)), context);
        case Guard::TeamLead:
            return authMiddleware(teamLeadMiddleware(std::move(handler)), context);
    }
    return handler;
}

// The guard in each row is the access rule of its path, so a new row needs a deliberate choice.
// Paths with a common start do not share a guard: "/my_team" admits team leads, while
// "/my_team/lead" asks for a session only.
std::vector<Route> Routes() {
    return {
        {"/", Guard::None, HomeHandler},
        {"/login", Guard::None, handlers::LoginHandler},
        {"/register", Guard::None, handlers::RegisterHandler},
        {"/register/roles", Guard::None, handlers::RegisterRolesHandler},
        {"/register/invitation", Guard::None, handlers::InvitedRegisterHandler},
        {"/invitations", Guard::Admin, handlers::InvitationsHandler},
        {"/logout", Guard::Session, handlers::LogoutHandler},
        {"/profile", Guard::Session, handlers::ProfileHandler},
        {"/profile/update", Guard::Session, handlers::ProfileUpdateHandler},
        {"/dashboard", Guard::Admin, handlers::AdminDashboardHandler},
        {"/volunteers", Guard::Admin, handlers::VolunteerHandler},
        {"/volunteers/roster", Guard::Admin, handlers::RosterHandler},
        {"/volunteer/edit", Guard::Admin, handlers::EditVolunteerHandler},
        {"/team_builder", Guard::Admin, handlers::TeamBuilderHandler},
        {"/team_builder/remove_volunteer", Guard::Admin, handlers::RemoveVolunteerHandler},
        {"/addresses", Guard::Admin, handlers::AddressHandler},
        {"/assign_address", Guard::Admin, handlers::AssignAddressHandler},
        {"/remove_assigned_address", Guard::Admin, handlers::RemoveAssignedAddressHandler},
        {"/posts", Guard::Admin, handlers::PostsHandler},
        {"/posts/edit", Guard::Admin, handlers::PostEditHandler},
        {"/posts/delete", Guard::Admin, handlers::PostDeleteHandler},
        {"/volunteer/dashboard", Guard::Volunteer, handlers::VolunteerPostsHandler},
        {"/volunteer/Addresses", Guard::Volunteer, handlers::VolunteerAppointmentHandler},
        {"/schedual", Guard::Volunteer, schedualHandler},
        {"/poll", Guard::Volunteer, handlers::PollHandler},
        {"/map/config", Guard::Session, handlers::MapConfigHandler},
        {"/session/user", Guard::Session, handlers::SessionUserHandler},
        {"/addresses/import", Guard::Admin, handlers::AddressImportHandler},
        {"/results", Guard::Admin, handlers::ResultsHandler},
        {"/doors", Guard::Admin, handlers::DoorsHandler},
        {"/doors/assign", Guard::Admin, handlers::BulkAssignHandler},
        {"/doors/door", Guard::Admin, handlers::DoorChangeHandler},
        {"/doors/withdraw", Guard::Admin, handlers::DoorWithdrawHandler},
        {"/doors/restore", Guard::Admin, handlers::DoorRestoreHandler},
        {"/doors/reassign", Guard::Admin, handlers::DoorReassignHandler},
        {"/doors/bulk", Guard::Admin, handlers::BulkAssignmentsHandler},
        {"/doors/bulk/withdraw", Guard::Admin, handlers::BulkWithdrawHandler},
        {"/doors/map", Guard::Admin, handlers::DoorsMapHandler},
        {"/results/responses.csv", Guard::Admin, handlers::ResponsesCsvHandler},
        {"/results/appointments.csv", Guard::Admin, handlers::AppointmentsCsvHandler},
        {"/questions", Guard::Admin, handlers::QuestionsHandler},
        {"/questions/update", Guard::Admin, handlers::QuestionUpdateHandler},
        {"/questions/toggle", Guard::Admin, handlers::QuestionToggleHandler},
        {"/questions/move", Guard::Admin, handlers::QuestionMoveHandler},
        {"/poll/questions", Guard::Volunteer, handlers::PollQuestionsHandler},
        {"/results/questions.csv", Guard::Admin, handlers::QuestionsCsvHandler},
        {"/visits", Guard::Volunteer, handlers::VisitsHandler},
        {"/visits/doors", Guard::Volunteer, handlers::VisitDoorsHandler},
        {"/do_not_knock", Guard::Admin, handlers::DoNotKnockHandler},
        {"/turfs", Guard::Admin, handlers::TurfsHandler},
        {"/turfs/edit", Guard::Admin, handlers::TurfEditHandler},
        {"/turfs/save", Guard::Admin, handlers::TurfSaveHandler},
        {"/turfs/delete", Guard::Admin, handlers::TurfDeleteHandler},
        {"/turfs/assign", Guard::Admin, handlers::TurfAssignHandler},
        {"/turfs/withdraw", Guard::Admin, handlers::TurfWithdrawHandler},
        {"/my_team", Guard::TeamLead, handlers::MyTeamHandler},
        {"/my_team/move", Guard::TeamLead, handlers::MyTeamMoveHandler},
        {"/my_team/lead", Guard::Session, handlers::MyTeamLeadHandler},
        {"/today", Guard::Admin, handlers::TodayHandler},
        {"/today/figures", Guard::Admin, handlers::TodayFiguresHandler},
    };
}

// The pools in the context are kept as pointers in globals, so they must outlive the handlers.
// Calling this again with another context would redirect the handlers registered before as well.
void RegisterRoutes(web::ServeMux& mux, const Context& context) {
    models::DB = context.pool;
    // Without a separate read pool, reads go to the main one, so ReadDB is null only if the main
    // pool is.
    models::ReadDB = context.readPool != nullptr ? context.readPool : context.pool;
    handlers::ConfigureSignIn(context.signIn);
    // Answers count under the pattern that served them.
    const auto handle = [&](const std::string& pattern, web::Handler handler) {
        // Without an Ops the handler is registered as it is and nothing is counted. With one, the
        // label goes around the outside, so the request carries its index before any guard can
        // turn it away, and a redirect to "/login" counts under the route asked for.
        mux.handle(pattern,
                   context.ops ? context.ops->Labelled(pattern, std::move(handler)) : std::move(handler));
    };
    // The prefix is taken off before the lookup, so "/static/js/a.js" is looked up as "js/a.js"
    // below the "static" directory.
    handle("/static/", web::StripPrefix("/static/", web::StaticFiles("static")));
    // The uploads directory is read once, here; a later change of the setting does not move the
    // route.
    handle("/uploads/", web::StripPrefix("/uploads/", web::FileServer(handlers::UploadsDir())));
    // The offline worker is served from the root so that its scope covers every page.
    handle("/sw.js", web::FileServer("static/js"));
    // The files are served on the I/O threads; application handlers wait on the database or bcrypt, so they
    // run on the worker pool.
    for (auto& route : Routes()) {
        // The guard sits inside OnWorkers, so the session check runs on a worker along with the
        // handler. The handler is moved out of the temporary table, which is not used again.
        handle(route.pattern, web::OnWorkers(Guarded(route.guard, std::move(route.handler), context)));
    }
    // The operator's routes read counters and flags only, so they stay on the I/O threads and answer while
    // the workers are busy.
    if (Ops* ops = context.ops) {
        // The three handlers keep the bare pointer, so the Ops must live as long as the mux.
        // Neither OnWorkers nor a guard is around them: they answer without a session, and
        // MetricsHandler does its own check of the caller.
        handle("/healthz", [ops](web::ResponseWriter& w, web::Request& r) { ops->HealthzHandler(w, r); });
        handle("/readyz", [ops](web::ResponseWriter& w, web::Request& r) { ops->ReadyzHandler(w, r); });
        handle("/metrics", [ops](web::ResponseWriter& w, web::Request& r) { ops->MetricsHandler(w, r); });
    }
}

web::Handler Protect(web::Handler next, const Context& context) {
    // The policy is built once from the tile address in the context, not per request, so another
    // map host takes effect only when the site is put together anew.
    const std::string tiles = web::template_source(context.mapTileURL);
    return web::Harden(std::move(next), web::content_security_policy(tiles));
}

}  // namespace app
