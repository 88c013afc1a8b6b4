#pragma once

#include "app/context.h"
#include "web/response.h"

namespace app {

// The session check: only a request whose "session" cookie holds a valid token passes, carrying the token's
// user id ("user_id") and role id ("user_role"). The key and the clock are the context's, copied as it is
// built.
web::Handler authMiddleware(web::Handler next, const Context& context);

// Admits role id 1 only; everyone else is sent to "/".
web::Handler adminMiddleware(web::Handler next);

// Admits role ids 2 and 3 only; everyone else is sent to "/".
web::Handler volunteerMiddleware(web::Handler next);

// Admits role id 2 only; everyone else is sent to "/".
web::Handler teamLeadMiddleware(web::Handler next);

}  // namespace app
