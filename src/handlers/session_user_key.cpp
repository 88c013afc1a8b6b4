#include <string>

#include <nlohmann/json.hpp>

#include "handlers/handlers.h"
#include "handlers/session_user.h"

namespace handlers {

void SessionUserHandler(web::ResponseWriter& w, web::Request& r) {
    // The page's script cannot read the session cookie; it asks here whose outbox this phone should show and
    // send. A string, so the script keys storage with it as it stands.
    const nlohmann::json answer = {{"user", std::to_string(GetCurrentUserID(w, r))}};
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write(answer.dump());
}

}  // namespace handlers
