#include <fmt/format.h>

#include "auth/bcrypt.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/claims.h"
#include "models/db.h"
#include "tmpl/value.h"
#include "utils/numbers.h"
#include "utils/render.h"
#include "web/cookie.h"
#include "web/replies.h"

namespace handlers {
namespace {

constexpr auto kSessionLifetime = std::chrono::hours(12);

void RenderRegisterForm(web::ResponseWriter& w) {
    tmpl::Map data;
    data.set("Title", "Register");
    data.set("IsAuthenticated", false);
    utils::Render(w, "register.html", data);
}

}  // namespace

TokenResult createJWTToken(std::int64_t userID, std::int64_t role) {
    if (auto err = config::LoadDotenv()) {
        logging::Fatal(fmt::format("Error loading .env file: {}", *err));
    }
    const std::string key = config::Get("JWT_SECRET");
    const auto expirationTime = std::chrono::system_clock::now() + kSessionLifetime;
    const auto issuedAt = std::chrono::system_clock::now();
    auto signed_token =
        models::SignSessionToken(models::NewSessionClaims(userID, role, expirationTime, issuedAt), key);
    if (signed_token.error) {
        return {"", expirationTime, signed_token.error->message};
    }
    return {std::move(signed_token.token), expirationTime, std::nullopt};
}

void setSessionCookie(web::ResponseWriter& w, const std::string& token,
                      std::chrono::system_clock::time_point expirationTime) {
    web::Cookie cookie;
    cookie.name = "session";
    cookie.value = token;
    cookie.path = "/";
    cookie.expires = expirationTime;
    cookie.http_only = true;
    cookie.same_site = web::SameSite::Strict;
    web::SetCookie(w, cookie);
}

void clearSessionCookie(web::ResponseWriter& w) {
    web::Cookie cookie;
    cookie.name = "session";
    cookie.path = "/";
    cookie.max_age = 0;
    cookie.http_only = true;
    cookie.same_site = web::SameSite::Strict;
    web::SetCookie(w, cookie);
}

std::string getDefaultRedirectURL(std::int64_t role) {
    switch (role) {
        case 1:
            return "/dashboard";
        case 2:
        case 3:
            return "/volunteer/dashboard";
        default:
            return "/";
    }
}

void LoginHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/", 303);
        return;
    }
    const std::string email = r.form_value("email");
    const std::string password = r.form_value("password");
    if (email.empty() || password.empty()) {
        web::Redirect(w, r, "/?error=EmailAndPasswordRequired", 303);
        return;
    }

    std::int64_t userID = 0;
    std::string hash;
    std::int64_t role = 0;
    auto found =
        models::DB->QueryRow(R"(SELECT user_id, password, role_id FROM "users" WHERE email = $1)", {email})
            .Scan(userID, hash, role);
    if (!found) {
        // Spend the same bcrypt work as a wrong password, so the answer time does not tell which it was.
        auth::bcrypt_spend_dummy_compare(password);
        logging::Print(fmt::format("Login failed for email {}: {}", email, found.error()));
        web::Redirect(w, r, "/?error=InvalidCredentials", 303);
        return;
    }
    if (auth::bcrypt_compare(hash, password) != auth::BcryptMatch::match) {
        logging::Print(fmt::format("Password verification failed for user ID {}", userID));
        web::Redirect(w, r, "/?error=InvalidCredentials", 303);
        return;
    }

    auto token = createJWTToken(userID, role);
    if (token.error) {
        logging::Print(fmt::format("JWT token creation failed for user ID {}: {}", userID, *token.error));
        web::Redirect(w, r, "/?error=InternalError", 303);
        return;
    }
    setSessionCookie(w, token.token, token.expirationTime);
    const std::string landing = getDefaultRedirectURL(role);
    logging::Print(
        fmt::format("User {} (role {}) logged in successfully, redirecting to {}", userID, role, landing));
    web::Redirect(w, r, landing, 303);
}

void LogoutHandler(web::ResponseWriter& w, web::Request& r) {
    clearSessionCookie(w);
    web::Redirect(w, r, "/", 303);
}

void renderRegisterError(web::ResponseWriter& w, std::string_view message) {
    tmpl::Map data;
    data.set("Error", message);
    data.set("Title", "Register");
    data.set("IsAuthenticated", false);
    utils::Render(w, "register.html", data);
}

void RegisterHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        RenderRegisterForm(w);
        return;
    }
    const std::string firstName = r.form_value("first_name");
    const std::string lastName = r.form_value("last_name");
    const std::string email = r.form_value("email");
    const std::string phone = r.form_value("phone");
    const std::string roleText = r.form_value("role");
    const std::string password = r.form_value("password");
    const std::string adminCode = r.form_value("admin_code");

    if (firstName.empty() || lastName.empty() || email.empty() || password.empty() || roleText.empty()) {
        renderRegisterError(w, "All fields are required");
        return;
    }
    auto hashed = auth::bcrypt_hash(password);
    if (hashed.error) {
        logging::Print(fmt::format("Password hashing failed: {}", hashed.error->message));
        web::Error(w, "Internal server error", 500);
        return;
    }
    auto role = utils::ParseInt(roleText);
    if (!role) {
        renderRegisterError(w, "Invalid role");
        return;
    }

    std::int64_t adminID = 0;
    if (*role == 3) {
        if (adminCode.empty()) {
            renderRegisterError(w, "Admin code is required for volunteers");
            return;
        }
        auto admin =
            models::DB
                ->QueryRow("SELECT user_id FROM users WHERE role_id = 1 AND admin_code = $1", {adminCode})
                .Scan(adminID);
        if (!admin && admin.error().IsNoRows()) {
            renderRegisterError(w, "Invalid admin code");
            return;
        }
        if (!admin) {
            logging::Print(fmt::format("DB error checking admin code: {}", admin.error()));
            web::Error(w, "Internal server error", 500);
            return;
        }
    }

    // The account and its link to the admin are written together: a failed link leaves no account behind.
    auto begun = models::DB->Begin();
    if (!begun) {
        logging::Print(fmt::format("User registration failed: {}", begun.error()));
        renderRegisterError(w, "Could not create account. Email might already be in use.");
        return;
    }
    pg::Tx& tx = *begun;
    std::int64_t userID = 0;
    auto inserted =
        tx.QueryRow(
              "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES ($1, "
              "$2, $3, $4, $5, $6) RETURNING user_id",
              {firstName, lastName, email, phone, hashed.hash, *role})
            .Scan(userID);
    if (!inserted) {
        // Give the connection back before the page renders.
        (void)tx.Rollback();
        logging::Print(fmt::format("User registration failed: {}", inserted.error()));
        renderRegisterError(w, "Could not create account. Email might already be in use.");
        return;
    }
    if (*role == 3) {
        auto linked = tx.Exec("INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES ($1, $2)",
                              {adminID, userID});
        if (!linked) {
            (void)tx.Rollback();
            logging::Print(fmt::format("Failed to link volunteer to admin: {}", linked.error()));
            web::Error(w, "Internal server error", 500);
            return;
        }
    }
    if (auto committed = tx.Commit(); !committed) {
        logging::Print(fmt::format("User registration failed: {}", committed.error()));
        renderRegisterError(w, "Could not create account. Email might already be in use.");
        return;
    }
    logging::Print(fmt::format("User registered successfully: {} {} ({})", firstName, lastName, email));
    web::Redirect(w, r, "/", 303);
}

}  // namespace handlers
