#include "models/token.h"

#include <fmt/format.h>

#include "models/db.h"

namespace models {

std::int64_t GetCurrentUserID(web::ResponseWriter&, const web::Request& r) {
    return r.int_value("user_id").value_or(0);
}

UserNameResult GetCurrentUserName(const web::Request& r) {
    auto id = r.int_value("user_id");
    if (!id) {
        return {"", "user_id not found in context"};
    }
    auto res = DB->QueryRow("SELECT first_name FROM users WHERE user_id = $1", {*id});
    if (res.err) {
        return {"", res.err->message};
    }
    std::string name;
    if (auto err = res.row.Read(0, name)) {
        return {"", err->message};
    }
    return {std::move(name), std::nullopt};
}

}  // namespace models
