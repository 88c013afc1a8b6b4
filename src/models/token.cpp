/*
 * Finds the current user's id in the request and looks up the first name by it. Building the
 * statement and reading its answer are separate steps, so GetCurrentUserName and a page that sends
 * the statement itself share both.
 */
#include "models/token.h"

#include <utility>

#include <fmt/format.h>

#include "models/db.h"

namespace models {

std::int64_t GetCurrentUserID(web::ResponseWriter&, const web::Request& r) {
    return r.int_value("user_id").value_or(0);
}

std::optional<pg::Statement> CurrentUserNameStatement(const web::Request& r) {
    auto id = r.int_value("user_id");
    if (!id) {
        return std::nullopt;
    }
    return pg::Statement{"SELECT first_name FROM users WHERE user_id = $1", {*id}};
}

base::Result<std::string, std::string> CurrentUserName(pg::QueryResult answer) {
    std::string name;
    if (auto found = pg::FirstRow(std::move(answer)).Scan(name); !found) {
        return base::Fail(found.error().message);
    }
    return name;
}

base::Result<std::string, std::string> GetCurrentUserName(const web::Request& r) {
    const auto statement = CurrentUserNameStatement(r);
    // Without an id the database is not asked at all.
    if (!statement) {
        return base::Fail(std::string("user_id not found in context"));
    }
    // DB is null until InitDB has run.
    return CurrentUserName(DB->Query(statement->sql, statement->params));
}

}  // namespace models
