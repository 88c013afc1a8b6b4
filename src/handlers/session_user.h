#pragma once

// The signed-in user as the session check left them on the request.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "pg/connection.h"
#include "pg/rows.h"
#include "web/request.h"
#include "web/response.h"

namespace handlers {

// The signed-in user's id, as the session check stored it; 0 when the request carries none.
std::int64_t GetCurrentUserID(web::ResponseWriter& w, const web::Request& r);

// The signed-in user's first name, read from the database on every call.
base::Result<std::string, std::string> GetCurrentUserName(const web::Request& r);

// The statement GetCurrentUserName runs, for a page that sends it along with its own; none without a user id.
// models::UserName reads its answer as GetCurrentUserName does.
std::optional<pg::Statement> CurrentUserNameStatement(const web::Request& r);

}  // namespace handlers
