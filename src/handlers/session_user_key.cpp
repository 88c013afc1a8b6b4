#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "handlers/handlers.h"
#include "handlers/session_user.h"

namespace handlers {

void SessionUserHandler(web::ResponseWriter& w, web::Request& r) {
    // The page's script cannot read the session cookie; it asks here whose outbox this phone should show and
    // send (the user, a string, so the script keys storage with it as it stands), and the sign-in page asks
    // whom to name and where their own pages start.
    const std::int64_t role = r.int_value("user_role").value_or(0);
    const nlohmann::json answer = {{"user", std::to_string(GetCurrentUserID(w, r))},
                                   {"name", GetCurrentUserName(r).value_or("")},
                                   {"admin", role == 1},
                                   {"home", role == 1 ? "/dashboard" : "/volunteer/dashboard"}};
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write(answer.dump());
}

}  // namespace handlers
