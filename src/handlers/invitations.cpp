// Admin invitations, and the roles the registration form offers.

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/bcrypt.h"
#include "auth/secret_code.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/sign_in.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/invitations.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// Long enough to reach someone over a weekend, short enough that a forgotten code soon stops working.
constexpr std::chrono::hours kInvitationLifetime{72};

constexpr std::string_view kInvitedPage = "invitations/register.html";

// Draws the invited admin's form, on the first showing as well as after a refusal. The code goes
// back into the page data so that a retry still carries it; Error is set only when there is a
// message, so a first showing has no such key.
void RenderInvitedForm(web::ResponseWriter& w, std::string_view code, std::string_view error) {
    tmpl::Map data = SignedOutPageData("Register as an admin");
    data.set("Code", code);
    if (!error.empty()) {
        data.set("Error", error);
    }
    utils::Render(w, kInvitedPage, data);
}

}  // namespace

// Sends no-cache, so a browser checks back before it reuses a stored copy and the form does not go
// on offering roles from an old answer.
void RegisterRolesHandler(web::ResponseWriter& w, web::Request&) {
    const nlohmann::json roles = {{"roles", OpenRegistrationRoles()}};
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-cache");
    w.write(roles.dump());
}

// A POST makes and stores a code, then falls through to the same page that a GET shows; Code, Link
// and Expires are in the page data only after a stored invitation. A failure on the way answers
// 500 and shows no code.
void InvitationsHandler(web::ResponseWriter& w, web::Request& r) {
    tmpl::Map data = AdminPageData(r, "Invite an admin", "invitations");
    if (r.method == "POST") {
        auto code = auth::new_secret_code();
        if (!code) {
            logging::Print(fmt::format("Invitation code failed: {}", code.error().message));
            web::Error(w, "Internal server error", 500);
            return;
        }
        const std::int64_t adminID = r.int_value("user_id").value_or(0);
        // Just the digest is handed to the database. The code itself goes out in this one
        // response, so a lost code has to be replaced by a new invitation.
        auto expires = models::CreateInvitation(*models::DB, adminID, auth::secret_code_digest(*code),
                                                kInvitationLifetime);
        if (!expires) {
            logging::Line("Invitation insert error:", expires.error());
            web::Error(w, "Internal server error", 500);
            return;
        }
        logging::Print(fmt::format("Admin {} created an admin invitation", adminID));
        data.set("Code", *code);
        // InvitedRegisterHandler reads this code parameter from the query of a GET and fills the
        // form with it.
        data.set("Link", fmt::format("{}/register/invitation?code={}", r.host, *code));
        data.set("Expires", *expires);
    }
    utils::Render(w, "invitations/invitations.html", data);
}

void InvitedRegisterHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        const web::Values query = r.query();
        RenderInvitedForm(w, query.get("code"), "");
        return;
    }
    const std::string code = r.form_value("code");
    // The role is fixed here, not read from the form: an invitation makes an admin (1). No admin
    // is linked, so adminID stays 0, as for the roles other than 3 in RegisterHandler.
    models::NewAccount account{.firstName = r.form_value("first_name"),
                               .lastName = r.form_value("last_name"),
                               .email = r.form_value("email"),
                               .phone = r.form_value("phone"),
                               .passwordHash = {},
                               .roleID = 1,
                               .adminID = 0};
    const std::string password = r.form_value("password");
    // The phone may stay empty. This runs before bcrypt_hash, which is slow by design, so an
    // incomplete form costs little.
    if (account.firstName.empty() || account.lastName.empty() || account.email.empty() || password.empty() ||
        code.empty()) {
        RenderInvitedForm(w, code, "All fields are required");
        return;
    }
    auto hashed = auth::bcrypt_hash(password);
    if (!hashed) {
        logging::Print(fmt::format("Password hashing failed: {}", hashed.error().message));
        web::Error(w, "Internal server error", 500);
        return;
    }
    account.passwordHash = std::move(*hashed);
    // The code is digested as in InvitationsHandler, because the digest is what was stored.
    auto created = models::RegisterInvitedAdmin(*models::DB, auth::secret_code_digest(code), account);
    if (!created) {
        // The error is either a refusal of the invitation or a database error. Refusals have to
        // return here, since the std::get below throws when the variant holds anything but
        // pg::Error.
        if (std::holds_alternative<models::InvitationRefusal>(created.error())) {
            RenderInvitedForm(
                w, code,
                "This invitation cannot be used: it is unknown, already used or expired. Ask an "
                "admin for a new one.");
            return;
        }
        logging::Line("User registration failed:", std::get<pg::Error>(created.error()));
        RenderInvitedForm(w, code, "Could not create account. Email might already be in use.");
        return;
    }
    logging::Print(fmt::format("Admin registered by invitation: {} {} ({})", account.firstName,
                               account.lastName, account.email));
    web::Redirect(w, r, "/", 303);
}

}  // namespace handlers
