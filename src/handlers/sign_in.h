#pragma once

// The rules around signing in and registering that the settings choose: how many failed sign-ins an account
// and a client may make, which peers may name the client's address, and which roles anyone may register.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/request.h"

namespace handlers {

struct SignInSettings {
    // LOGIN_ACCOUNT_FAILURES in LOGIN_ACCOUNT_WINDOW seconds per e-mail address as typed; 0 for either: off.
    unsigned accountFailures = 10;
    std::chrono::seconds accountWindow{15 * 60};
    // LOGIN_CLIENT_FAILURES in LOGIN_CLIENT_WINDOW seconds per client address; 0 for either: off.
    unsigned clientFailures = 300;
    std::chrono::seconds clientWindow{60};
    // TRUSTED_PROXY: the peers (as numeric addresses) whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
    // REGISTRATION_ROLES: the roles anyone may register; nullopt (unset) for any role.
    std::optional<std::vector<std::int64_t>> registrationRoles;
};

// The settings from .env and the environment; a malformed value is refused with a sentence naming it.
base::Result<SignInSettings, std::string> ReadSignInSettings();

// Puts the settings in force for the handlers, with no failures counted yet. Called while the routes are
// registered, before any request is served.
void ConfigureSignIn(const SignInSettings& settings);

// The client's address: the peer's, or, when the peer is a trusted proxy, the nearest address of
// X-Forwarded-For that is not itself a trusted proxy.
std::string ClientAddress(const web::Request& r);

// A sign-in let through: a failure of its account and client unless SignInSucceeded takes it back.
struct SignInAttempt {
    std::string email;
    std::string client;
    // Set when the attempt is refused: seconds until one more may be made.
    std::optional<std::chrono::seconds> retryAfter;
};

// Counts an attempt for the e-mail address and the request's client, or refuses it (retryAfter) when either
// has no attempts left, counting nothing.
SignInAttempt AdmitSignIn(const web::Request& r, std::string_view email);
// The password was right: the account's failures are forgotten and this attempt is not held against the
// client.
void SignInSucceeded(const SignInAttempt& attempt);

// Whether anyone may register with the role.
bool RegistrationOpen(std::int64_t role);
// The roles the registration form offers: 1, 2 and 3, or those REGISTRATION_ROLES names.
std::vector<std::int64_t> OpenRegistrationRoles();

}  // namespace handlers
