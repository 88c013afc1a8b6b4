/*
 * Signs users in and out with a session cookie and registers new accounts. A sign-in passes the
 * attempt limits first, then the account lookup and the password check; after that a signed token
 * goes into the cookie and the user is redirected to the landing path of the role. Registration
 * checks the form, the role and, for role 3, the admin code before it creates the account, and it
 * leaves the new user to sign in separately. Failed sign-ins return to the start page with an
 * error code in the query, while refused registrations draw the form again with a message.
 */
#include <fmt/format.h>

#include "auth/bcrypt.h"
#include "base/numbers.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/sign_in.h"
#include "log/logger.h"
#include "models/claims.h"
#include "models/db.h"
#include "models/people.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/cookie.h"
#include "web/replies.h"

namespace handlers {
namespace {

// Sets the end of the token and, through SessionToken, that of the cookie, so the two run out
// together.
constexpr auto kSessionLifetime = std::chrono::hours(12);

// The plain form without an Error key; renderRegisterError draws the same template with one.
void RenderRegisterForm(web::ResponseWriter& w) {
    utils::Render(w, "register.html", SignedOutPageData("Register"));
}

// What the registration form sent.
struct RegisterForm {
    // All fields are kept as text, as sent; RegisterHandler parses the role and checks which
    // fields are empty.
    std::string firstName, lastName, email, phone, role, password, adminCode;
};

// The values fill RegisterForm by position, so their order here has to match the order of its
// members. All are strings, so a swapped pair would still compile.
RegisterForm ReadRegisterForm(web::Request& r) {
    return {r.form_value("first_name"), r.form_value("last_name"), r.form_value("email"),
            r.form_value("phone"),      r.form_value("role"),      r.form_value("password"),
            r.form_value("admin_code")};
}

// A role that REGISTRATION_ROLES leaves out; admins join by invitation instead.
std::string_view ClosedRoleMessage(std::int64_t role) {
    // Called only after RegistrationOpen has refused the role. The default also takes role 3 when
    // it is closed, and numbers that stand for no role here, such as 9.
    switch (role) {
        case 1:
            return "Admin accounts are by invitation only. Ask an admin of the campaign for an invitation "
                   "link.";
        case 2:
            return "Team lead accounts cannot be created here. Ask an admin of the campaign.";
        default:
            return "Accounts with this role cannot be created here.";
    }
}

// "Try again in 3 minutes.": whole minutes rounded up from a minute on, seconds below.
std::string TryAgainIn(std::chrono::seconds wait) {
    const auto count = wait.count();
    if (count < 60) {
        return fmt::format("Try again in {} second{}.", count, count == 1 ? "" : "s");
    }
    // Adding 59 before the integer division rounds up, so nobody is told to come back too early:
    // 60 seconds give 119 / 60 = 1 minute, 61 give 120 / 60 = 2, and 120 give 179 / 60 = 2.
    const auto minutes = (count + 59) / 60;
    return fmt::format("Try again in {} minute{}.", minutes, minutes == 1 ? "" : "s");
}

// The sign-in page again, with the reason in its error box, so the form stays at hand for after the wait.
void RefuseSignIn(web::ResponseWriter& w, std::chrono::seconds wait) {
    tmpl::Map data = SignedOutPageData("Admin Dashboard", "dashboard");
    data.set("SignInRefusal", "Too many sign-in attempts. " + TryAgainIn(wait));
    // The header carries the exact wait in seconds, while the message rounds it to minutes: a wait
    // of 61 sends 61 and shows 2 minutes.
    w.header().set("Retry-After", std::to_string(wait.count()));
    utils::Render(w, "dashboard/dashboard.html", data, 429);
}

}  // namespace

// The expiry is worked out once, signed into the claims and returned beside the token, so that
// LoginHandler can give the cookie the same end. A signing failure comes back as text for the log.
base::Result<SessionToken, std::string> createJWTToken(std::int64_t userID, std::int64_t role) {
    if (auto loaded = config::LoadDotenv(); !loaded) {
        logging::Fatal(fmt::format("Error loading .env file: {}", loaded.error()));
    }
    const std::string key = config::Get("JWT_SECRET");
    const auto expirationTime = std::chrono::system_clock::now() + kSessionLifetime;
    const auto issuedAt = std::chrono::system_clock::now();
    auto signed_token =
        models::SignSessionToken(models::NewSessionClaims(userID, role, expirationTime, issuedAt), key);
    if (!signed_token) {
        return base::Fail(std::move(signed_token.error().message));
    }
    return SessionToken{std::move(*signed_token), expirationTime};
}

// HttpOnly keeps the token from the page's scripts, and SameSite=Strict keeps the browser from
// sending it with requests that other sites start. The path / makes it go with requests for the
// whole site.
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

// Name and path have to equal those in setSessionCookie: a browser tells cookies apart by them, so
// with another path the session cookie would stay as it is.
void clearSessionCookie(web::ResponseWriter& w) {
    web::Cookie cookie;
    cookie.name = "session";
    cookie.path = "/";
    cookie.max_age = 0;
    cookie.http_only = true;
    cookie.same_site = web::SameSite::Strict;
    web::SetCookie(w, cookie);
}

// Roles 2 and 3 share a landing page. A role without a case goes to the start page instead of
// failing.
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

// Each outcome but a refused attempt is a 303 redirect, which the browser follows with a GET, so
// reloading the next page does not send the password again.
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
    // Counted before the password is checked, so that many guesses at once cannot all slip past the limits;
    // an unknown address counts like a known one, so the limits do not tell which exist.
    const SignInAttempt attempt = AdmitSignIn(r, email);
    if (attempt.retryAfter) {
        logging::Print(
            fmt::format("Sign-in refused for email {} from {}: too many attempts", email, attempt.client));
        RefuseSignIn(w, *attempt.retryAfter);
        return;
    }

    // A failed lookup ends in the same redirect as a wrong password, whatever its cause; only the
    // log tells the two apart.
    auto found = models::FindLogin(*models::DB, email);
    if (!found) {
        // Spend the same bcrypt work as a wrong password, so the answer time does not tell which it was.
        auth::bcrypt_spend_dummy_compare(password);
        logging::Print(fmt::format("Login failed for email {}: {}", email, found.error()));
        web::Redirect(w, r, "/?error=InvalidCredentials", 303);
        return;
    }
    const std::int64_t userID = found->UserID;
    const std::int64_t role = found->RoleID;
    if (auth::bcrypt_compare(found->Password, password) != auth::BcryptMatch::match) {
        logging::Print(fmt::format("Password verification failed for user ID {}", userID));
        web::Redirect(w, r, "/?error=InvalidCredentials", 303);
        return;
    }
    // Reached only once the password matches; an unknown address or a wrong password returns
    // earlier and leaves the attempt as AdmitSignIn counted it.
    SignInSucceeded(attempt);

    auto token = createJWTToken(userID, role);
    if (!token) {
        logging::Print(fmt::format("JWT token creation failed for user ID {}: {}", userID, token.error()));
        web::Redirect(w, r, "/?error=InternalError", 303);
        return;
    }
    // The cookie is a response header, so it is set before the redirect is written.
    setSessionCookie(w, token->token, token->expirationTime);
    const std::string landing = getDefaultRedirectURL(role);
    logging::Print(
        fmt::format("User {} (role {}) logged in successfully, redirecting to {}", userID, role, landing));
    web::Redirect(w, r, landing, 303);
}

void LogoutHandler(web::ResponseWriter& w, web::Request& r) {
    clearSessionCookie(w);
    web::Redirect(w, r, "/", 303);
}

// The page data gets the message but not the values that were sent. Used for what the user can
// correct; internal failures answer 500 instead.
void renderRegisterError(web::ResponseWriter& w, std::string_view message) {
    tmpl::Map data = SignedOutPageData("Register");
    data.set("Error", message);
    utils::Render(w, "register.html", data);
}

// Checks run from the form alone to the database, and the account is written last, so a refusal on
// the way leaves nothing stored. The phone is the one general field that may be empty; the admin
// code matters for role 3 only.
void RegisterHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        RenderRegisterForm(w);
        return;
    }
    const RegisterForm form = ReadRegisterForm(r);
    if (form.firstName.empty() || form.lastName.empty() || form.email.empty() || form.password.empty() ||
        form.role.empty()) {
        renderRegisterError(w, "All fields are required");
        return;
    }
    auto hashed = auth::bcrypt_hash(form.password);
    if (!hashed) {
        logging::Print(fmt::format("Password hashing failed: {}", hashed.error().message));
        web::Error(w, "Internal server error", 500);
        return;
    }
    auto role = base::ParseInt(form.role);
    if (!role) {
        renderRegisterError(w, "Invalid role");
        return;
    }
    // The role comes from the request and may be one that the form never offered, so it is checked
    // here again.
    if (!RegistrationOpen(*role)) {
        renderRegisterError(w, ClosedRoleMessage(*role));
        return;
    }
    models::NewAccount account{.firstName = form.firstName,
                               .lastName = form.lastName,
                               .email = form.email,
                               .phone = form.phone,
                               .passwordHash = std::move(*hashed),
                               .roleID = *role,
                               .adminID = 0};
    // A volunteer has to belong to an admin, whom the code identifies. Other roles keep adminID 0,
    // and an admin code sent with them is ignored.
    if (*role == 3) {
        if (form.adminCode.empty()) {
            renderRegisterError(w, "Admin code is required for volunteers");
            return;
        }
        auto admin = models::FindAdminByCode(*models::DB, form.adminCode);
        if (!admin) {
            logging::Print(fmt::format("DB error checking admin code: {}", admin.error()));
            web::Error(w, "Internal server error", 500);
            return;
        }
        // The outer result tells whether the query worked, the inner value whether an admin has
        // this code. Hence a failed query answers 500, an unknown code draws the form again, and
        // **admin below is reached only when both are there.
        if (!*admin) {
            renderRegisterError(w, "Invalid admin code");
            return;
        }
        account.adminID = **admin;
    }
    if (auto created = models::CreateAccount(*models::DB, account); !created) {
        // A failure to create the user is most likely the email, so the form comes back; a failed
        // link is nothing the user can mend. Each case has to return, or a failed step would run
        // on into the success log and redirect.
        switch (created.error().step) {
            case models::RegisterStep::CreateUser:
                logging::Print(fmt::format("User registration failed: {}", created.error().error));
                renderRegisterError(w, "Could not create account. Email might already be in use.");
                return;
            case models::RegisterStep::LinkToAdmin:
                logging::Print(fmt::format("Failed to link volunteer to admin: {}", created.error().error));
                web::Error(w, "Internal server error", 500);
                return;
        }
    }
    logging::Print(
        fmt::format("User registered successfully: {} {} ({})", form.firstName, form.lastName, form.email));
    web::Redirect(w, r, "/", 303);
}

}  // namespace handlers
