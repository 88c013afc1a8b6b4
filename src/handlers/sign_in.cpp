/*
 * Limits sign-in attempts per account and per client address, and decides which roles may
 * register. ReadSignInSettings builds the settings from the environment, and ConfigureSignIn puts
 * them, with two new limiters, into the process-wide State that the request functions use.
 * AdmitSignIn comes before a sign-in is tried, and SignInSucceeded takes the same attempt once it
 * has worked.
 */
#include "handlers/sign_in.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "auth/attempt_limiter.h"
#include "base/numbers.h"
#include "config/env.h"

namespace handlers {
namespace {

// Strips spaces and tabs only; blank text gives an empty view. The result points into the caller's
// text, which must outlive it.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part. A stray
// comma in TRUSTED_PROXY is therefore refused as a bad address, not passed over.
std::vector<std::string_view> SplitCommas(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto comma = text.find(',');
        parts.push_back(Trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(comma + 1);
    }
}

// A numeric IPv4 or IPv6 address in one spelling (an IPv4-mapped IPv6 address as IPv4), so two spellings of
// one address compare equal; nullopt for anything else.
std::optional<std::string> CanonicalAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string address(text);
    std::array<unsigned char, 16> bytes{};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
        return std::string(inet_ntop(AF_INET, bytes.data(), out.data(), out.size()));
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    // A mapped address is ten zero bytes, two of 0xff and then the four IPv4 bytes, hence the
    // offset of 12 below.
    constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
        return std::string(inet_ntop(AF_INET, bytes.data() + 12, out.data(), out.size()));
    }
    return std::string(inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()));
}

// "ip:port" or "[ip]:port" without the port.
std::string_view PeerHost(std::string_view remote) {
    // Inside brackets the colons belong to the address, so the closing bracket ends the host. The
    // brackets stay on for CanonicalAddress to strip.
    if (!remote.empty() && remote.front() == '[') {
        const auto close = remote.find(']');
        return close == std::string_view::npos ? remote : remote.substr(0, close + 1);
    }
    const auto colon = remote.rfind(':');
    return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

// An unset setting gives the fallback; anything but a whole number from 0 up is refused.
base::Result<std::int64_t, std::string> Count(std::string_view key, std::int64_t fallback) {
    const std::string text = config::Get(key);
    if (text.empty()) {
        return fallback;
    }
    const auto value = base::ParseInt(text, {.plus = false});
    // The upper bound also keeps a failure count within the 32-bit unsigned that
    // ReadSignInSettings casts it to.
    if (!value || *value < 0 || *value > 1'000'000'000) {
        return base::Fail(fmt::format("{} must be a whole number from 0 up, not \"{}\"", key, text));
    }
    return *value;
}

// Keys each limit holds at once (some 100 bytes each): far more than the accounts and clients that fail in a
// window, small enough that a spray of made-up addresses costs a few MiB.
constexpr std::size_t kLimiterCapacity = 65536;

// The settings and the limiters built from them live together, so replacing the state swaps them
// all and starts both limiters empty.
struct SignInState {
    explicit SignInState(const SignInSettings& s)
        : settings(s),
          accounts({s.accountFailures, s.accountWindow, kLimiterCapacity}),
          clients({s.clientFailures, s.clientWindow, kLimiterCapacity}) {}
    SignInSettings settings;
    auth::AttemptLimiter accounts;
    auth::AttemptLimiter clients;
};

// Built on first use with the default settings, so the functions below work even before
// ConfigureSignIn has run.
std::unique_ptr<SignInState>& State() {
    static std::unique_ptr<SignInState> state = std::make_unique<SignInState>(SignInSettings{});
    return state;
}

// A plain text comparison is enough because the list holds canonical spellings; the address passed
// in must be canonical too.
bool Trusted(const std::string& address) {
    const auto& proxies = State()->settings.trustedProxies;
    return std::find(proxies.begin(), proxies.end(), address) != proxies.end();
}

}  // namespace

// Starts from the defaults and overrides what the environment sets. The first bad value ends the
// read with an error, so the caller never gets half-read settings.
base::Result<SignInSettings, std::string> ReadSignInSettings() {
    SignInSettings settings;
    struct Limit {
        const char* failuresKey;
        const char* windowKey;
        unsigned* failures;
        std::chrono::seconds* window;
    };
    // Each entry points into settings, so the value already there serves as the fallback and is
    // then overwritten.
    for (const Limit& limit : {Limit{"LOGIN_ACCOUNT_FAILURES", "LOGIN_ACCOUNT_WINDOW",
                                     &settings.accountFailures, &settings.accountWindow},
                               Limit{"LOGIN_CLIENT_FAILURES", "LOGIN_CLIENT_WINDOW", &settings.clientFailures,
                                     &settings.clientWindow}}) {
        auto failures = Count(limit.failuresKey, *limit.failures);
        if (!failures) {
            return base::Fail(std::move(failures.error()));
        }
        auto window = Count(limit.windowKey, limit.window->count());
        if (!window) {
            return base::Fail(std::move(window.error()));
        }
        *limit.failures = static_cast<unsigned>(*failures);
        *limit.window = std::chrono::seconds(*window);
    }
    if (const std::string proxies = config::Get("TRUSTED_PROXY"); !Trim(proxies).empty()) {
        for (std::string_view part : SplitCommas(proxies)) {
            auto address = CanonicalAddress(part);
            if (!address) {
                return base::Fail(fmt::format("TRUSTED_PROXY: \"{}\" is not a numeric IP address", part));
            }
            settings.trustedProxies.push_back(std::move(*address));
        }
    }
    if (const std::string roles = config::Get("REGISTRATION_ROLES"); !Trim(roles).empty()) {
        std::vector<std::int64_t> open;
        for (std::string_view part : SplitCommas(roles)) {
            const auto role = base::ParseInt(part, {.plus = false});
            if (!role || *role < 1 || *role > 3) {
                return base::Fail(fmt::format(
                    "REGISTRATION_ROLES: \"{}\" is not a role (1 admin, 2 team lead, 3 volunteer)", part));
            }
            // Repeats are dropped and the rest sorted below: "3,1,3" gives 1 and 3.
            if (std::find(open.begin(), open.end(), *role) == open.end()) {
                open.push_back(*role);
            }
        }
        std::sort(open.begin(), open.end());
        settings.registrationRoles = std::move(open);
    }
    return settings;
}

// Attempts counted so far are forgotten, and references into the old state end with it, so no
// request may still be using it.
void ConfigureSignIn(const SignInSettings& settings) {
    State() = std::make_unique<SignInState>(settings);
}

std::string ClientAddress(const web::Request& r) {
    const std::string_view peerText = PeerHost(r.remote_addr);
    const std::string peer = CanonicalAddress(peerText).value_or(std::string(peerText));
    // The forwarding header counts only when a listed proxy delivered it, since a client can write
    // anything there.
    if (!Trusted(peer)) {
        return peer;
    }
    // Each proxy appends the address it heard from, so the list is read from its end; the entries before the
    // first untrusted one are the client's to write and prove nothing.
    std::vector<std::string_view> hops;
    // The header may occur more than once; its values form one list in order, so the walk below
    // starts at the last entry of the last one.
    for (std::string_view header : r.headers.values("X-Forwarded-For")) {
        for (std::string_view hop : SplitCommas(header)) {
            hops.push_back(hop);
        }
    }
    // Walks back for as long as the addresses are listed proxies. With "X, C, P1" and only P1
    // listed besides the peer, it passes P1, stops at C and returns it without looking at X. An
    // entry that is not an address ends the walk at the hop before it; if all are listed, the
    // leftmost is returned.
    std::string client = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        auto address = CanonicalAddress(*hop);
        if (!address) {
            break;
        }
        client = std::move(*address);
        if (!Trusted(client)) {
            break;
        }
    }
    return client;
}

// Asks the client limit first and the account limit only if that one admits, both at the same
// clock reading. An empty retryAfter means admitted; otherwise it holds the wait from the limit
// that refused.
SignInAttempt AdmitSignIn(const web::Request& r, std::string_view email) {
    SignInState& state = *State();
    SignInAttempt attempt{std::string(email), ClientAddress(r), std::nullopt};
    const auto now = auth::AttemptLimiter::Clock::now();
    const auto client = state.clients.admit(attempt.client, now);
    if (!client.allowed) {
        attempt.retryAfter = client.retry_after;
        return attempt;
    }
    if (const auto account = state.accounts.admit(attempt.email, now); !account.allowed) {
        // The client was already admitted above, so this takes that back: an attempt the account
        // limit refuses does not use up the client's allowance.
        state.clients.forgive(attempt.client);
        attempt.retryAfter = account.retry_after;
    }
    return attempt;
}

// The account starts over, but the client only gets this one attempt back, so signing in to one
// account does not wipe the client's failures on others.
void SignInSucceeded(const SignInAttempt& attempt) {
    SignInState& state = *State();
    state.accounts.clear(attempt.email);
    state.clients.forgive(attempt.client);
}

// Without a list every role passes; with one, only its entries do.
bool RegistrationOpen(std::int64_t role) {
    const auto& roles = State()->settings.registrationRoles;
    return !roles || std::find(roles->begin(), roles->end(), role) != roles->end();
}

// Without a list the three roles are spelled out. The result is a copy, so it stays valid when the
// state is replaced.
std::vector<std::int64_t> OpenRegistrationRoles() {
    return State()->settings.registrationRoles.value_or(std::vector<std::int64_t>{1, 2, 3});
}

}  // namespace handlers
