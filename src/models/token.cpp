#include "models/token.h"

#include <fmt/format.h>

#include "models/db.h"

namespace models {

std::int64_t GetCurrentUserID(web::ResponseWriter&, const web::Request& r) {
    return r.int_value("user_id").value_or(0);
}

base::Result<std::string, std::string> GetCurrentUserName(const web::Request& r) {
    auto id = r.int_value("user_id");
    if (!id) {
        return base::Fail(std::string("user_id not found in context"));
    }
    std::string name;
    if (auto found = DB->QueryRow("SELECT first_name FROM users WHERE user_id = $1", {*id}).Scan(name);
        !found) {
        return base::Fail(found.error().message);
    }
    return name;
}

}  // namespace models
