#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "pg/connection.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "web/request.h"
#include "web/response.h"

namespace models {

// The signed-in user's id, as the session check stored it; 0 when the request carries none.
std::int64_t GetCurrentUserID(web::ResponseWriter& w, const web::Request& r);

// The signed-in user's first name, read from the database on every call.
base::Result<std::string, std::string> GetCurrentUserName(const web::Request& r);
// The statement GetCurrentUserName runs, for a page that sends it beside its own in one round trip; empty
// when the request carries no user.
std::optional<pg::Statement> CurrentUserNameStatement(const web::Request& r);
// GetCurrentUserName's answer, from that statement's result (or from its absence).
base::Result<std::string, std::string> CurrentUserName(std::optional<pg::QueryResult> answer);

}  // namespace models
