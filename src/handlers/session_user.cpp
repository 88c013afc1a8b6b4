/*
 * Takes the user id from the request and looks up the name that goes with it. GetCurrentUserName
 * builds its query through CurrentUserNameStatement, so a page that sends that statement with its
 * own asks for the same thing.
 */
#include "handlers/session_user.h"

#include "models/db.h"
#include "models/people.h"

namespace handlers {

std::int64_t GetCurrentUserID(web::ResponseWriter&, const web::Request& r) {
    return r.int_value("user_id").value_or(0);
}

std::optional<pg::Statement> CurrentUserNameStatement(const web::Request& r) {
    auto id = r.int_value("user_id");
    if (!id) {
        return std::nullopt;
    }
    return models::UserNameStatement(*id);
}

base::Result<std::string, std::string> GetCurrentUserName(const web::Request& r) {
    const auto statement = CurrentUserNameStatement(r);
    // Without a user id no query is sent.
    if (!statement) {
        return base::Fail(std::string("user_id not found in context"));
    }
    return models::UserName(models::DB->Query(statement->sql, statement->params, pg::Effect::ReadsOnly));
}

}  // namespace handlers
