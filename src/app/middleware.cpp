#include "app/middleware.h"

#include "auth/jwt.h"
#include "models/claims.h"
#include "web/replies.h"
#include "web/request.h"

namespace app {

web::Handler authMiddleware(web::Handler next, const Context& context) {
    return [key = context.sessionKey, now = context.now, next = std::move(next)](web::ResponseWriter& w,
                                                                                 web::Request& r) {
        auto token = r.cookie("session");
        if (!token) {
            web::Redirect(w, r, "/login", 303);
            return;
        }
        // The login always signs an "exp"; a session without one is refused like an expired one.
        auto parsed = models::ParseSessionToken(*token, key, now());
        if (!parsed || !auth::require_expiry(parsed->GetExpirationTime())) {
            web::Redirect(w, r, "/login", 303);
            return;
        }
        // The request is this one request's own: the identity is added to it in place, no copy needed.
        r.set_value("user_id", parsed->UserID);
        r.set_value("user_role", parsed->Role);
        next(w, r);
    };
}

web::Handler adminMiddleware(web::Handler next) {
    return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        // A missing role does not equal 1, so it is redirected too.
        if (r.int_value("user_role") != 1) {
            web::Redirect(w, r, "/", 303);
            return;
        }
        next(w, r);
    };
}

web::Handler volunteerMiddleware(web::Handler next) {
    return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        auto role = r.int_value("user_role");
        // With no role both comparisons hold and the request is redirected, as it is for role 1.
        if (role != 2 && role != 3) {
            web::Redirect(w, r, "/", 303);
            return;
        }
        next(w, r);
    };
}

web::Handler teamLeadMiddleware(web::Handler next) {
    return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        if (r.int_value("user_role") != 2) {
            web::Redirect(w, r, "/", 303);
            return;
        }
        next(w, r);
    };
}

}  // namespace app
