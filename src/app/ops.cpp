/*
 * Answers the health, readiness and metrics routes and keeps the counts and access log behind
 * them. A background thread pings the database and leaves the outcome in two atomics, so a
 * readiness poll reads those rather than wait on a connection. Labelled puts an index into routes_
 * on the request; after the answer, Answered reads it back and adds status and duration to that
 * route's meter, which MetricsHandler prints. The route list grows without a lock, so labelling
 * belongs before the first request is served. Stop has to run while the pool still exists.
 */
#include "app/ops.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/bcrypt.h"
#include "config/env.h"
#include "handlers/sign_in.h"
#include "log/logger.h"
#include "models/db.h"
#include "web/replies.h"
#include "web/spool.h"
#include "web/url.h"

namespace app {

namespace {

// The request value that carries the route's index from Labelled to Answered.
constexpr std::string_view kRouteKey = "ops.route";
// Names the first entry of routes_ and also stands in for a status of 0 in the metrics.
constexpr std::string_view kOtherRoute = "other";
// The pause between the end of one ping and the start of the next, so a slow ping stretches the
// cycle.
constexpr auto kProbeEvery = std::chrono::seconds(1);
// A ping slower than this counts as no answer; one older than a probe interval plus this is stale.
constexpr auto kDatabaseBound = std::chrono::seconds(1);
// Paths past this are cut in the access log, so a line stays one atomic write to a pipe.
constexpr std::size_t kLoggedPathLimit = 2048;
// The method is text from the client, so it is cut as well to keep the log line short.
constexpr std::size_t kLoggedMethodLimit = 32;

// Turns a steady time into a plain integer that fits an atomic. The value compares only with
// others from the same clock, not with the time of day.
std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The headers are set before the status is written. With no-store, a cache does not answer a later
// poll with an old state.
void PlainAnswer(web::ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.write_header(status);
    w.write(body);
}

// 127.0.0.0/8, ::1 and IPv4-mapped loopback, for a numeric address only.
bool IsLoopback(const std::string& address) {
    // inet_pton takes numeric text only, so a name such as "localhost" fails both parses and does
    // not count as loopback.
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        return true;
    }
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet:
    // 127 in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of the token.
bool SameSecret(std::string_view given, std::string_view secret) {
    // The length has to count by itself because the index below wraps: "abcabc" against the secret
    // "abc" matches at each byte and is refused by this 1 alone.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ secret[secret.empty() ? 0 : i % secret.size()]);
    }
    // An empty secret matches nothing, not even an empty text, for which the loop finds no
    // difference.
    return diff == 0 && !secret.empty();
}

std::string UtcTime(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part below a second: 1700000000123 ms leaves 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // gmtime_r fills this local struct, so threads that log at the same time share no buffer.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

// These routes are counted like the others but left out of the access log, where regular polls
// would crowd out the rest.
bool IsOpsRoute(std::string_view route) {
    return route == "/healthz" || route == "/readyz" || route == "/metrics";
}

}  // namespace

OpsSettings ReadOpsSettings() {
    OpsSettings settings;
    settings.metricsToken = config::Get("METRICS_TOKEN");
    // Exactly "1" turns the log on; "true" or "yes" leaves it off.
    settings.accessLog = config::Get("ACCESS_LOG") == "1";
    settings.databaseGrace = models::WaitForDatabase();
    return settings;
}

// The "other" entry goes in first, so index 0 exists before Labelled adds anything. The thread
// starts last, when the members it uses are ready.
Ops::Ops(pg::Pool& pool, OpsSettings settings) : pool_(pool), settings_(std::move(settings)) {
    routes_.emplace_back().pattern = kOtherRoute;
    prober_ = std::thread([this] { Probe(); });
}

Ops::~Ops() {
    // Destroying a thread that is still joinable ends the process, so the prober is joined here if
    // nobody called Stop before.
    Stop();
}

// Waits for a ping under way to return. A second call, such as the destructor's, finds the thread
// no longer joinable and does nothing more.
void Ops::Stop() {
    {
        // The flag changes under the mutex, or the prober could test it, miss the notify and sleep
        // out its whole interval.
        std::lock_guard<std::mutex> lock(probeMutex_);
        stopping_ = true;
    }
    probeWake_.notify_all();
    if (prober_.joinable()) {
        prober_.join();
    }
}

void Ops::Attach(const web::Server& server) {
    // Keeps just the pointer, so the server must outlive the requests that read its stats.
    server_ = &server;
}

// Pings at once and then after each pause. The mutex is held while the flag is tested but not
// during the ping, so Stop can set the flag meanwhile.
void Ops::Probe() {
    std::unique_lock<std::mutex> lock(probeMutex_);
    while (!stopping_) {
        lock.unlock();
        const auto sent = std::chrono::steady_clock::now();
        const bool answered = static_cast<bool>(pool_.Ping());
        const auto back = std::chrono::steady_clock::now();
        // A ping that succeeds too late is a failure here: an answer after 1.2 s does not renew
        // lastAnswer_.
        const bool inTime = answered && back - sent <= kDatabaseBound;
        if (inTime) {
            lastAnswer_ = SteadyNanos(back);
        }
        lastFailed_ = !inTime;
        lock.lock();
        // Stop cuts the pause short; the predicate keeps a spurious wakeup from doing so.
        probeWake_.wait_for(lock, kProbeEvery, [this] { return stopping_; });
    }
}

// Without a grace, the last ping must have been in time and the last good answer be at most 2 s
// old. With a grace of 30 s, a failed ping is tolerated and the good answer may be up to 32 s old.
bool Ops::DatabaseAnswers() const {
    const std::int64_t last = lastAnswer_;
    const auto staleBefore =
        std::chrono::steady_clock::now() - kProbeEvery - kDatabaseBound - settings_.databaseGrace;
    const bool waited = settings_.databaseGrace.count() > 0;
    // The test for 0 is needed by itself: where the steady clock starts near zero, staleBefore can
    // be negative, and "no answer yet" would pass as recent.
    return (waited || !lastFailed_) && last != 0 && last >= SteadyNanos(staleBefore);
}

web::Handler Ops::Labelled(std::string_view pattern, web::Handler next) {
    // Taken before the entry is added, so it is the new entry's own index; the first labelled
    // route gets 1.
    const auto index = static_cast<std::int64_t>(routes_.size());
    routes_.emplace_back().pattern = std::string(pattern);
    return [index, next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        r.set_value(kRouteKey, index);
        next(w, r);
    };
}

void Ops::HealthzHandler(web::ResponseWriter& w, web::Request&) const {
    PlainAnswer(w, 200, "ok\n");
}

void Ops::ReadyzHandler(web::ResponseWriter& w, web::Request&) const {
    const web::Server* server = server_;
    // One snapshot serves the whole answer, so the header and the status agree on the drain. With
    // no server attached the answer is 503.
    const web::ServerStats stats = server ? server->stats() : web::ServerStats{};
    if (stats.draining) {
        // The poll's connection closes after this answer: the drain takes no more requests on it.
        w.header().set("Connection", "close");
    }
    // A full worker pool also means not ready: with a capacity of 64, the 64th request in flight
    // turns the answer to 503.
    const bool ready = server && !stats.draining && stats.in_flight < stats.capacity && DatabaseAnswers();
    PlainAnswer(w, ready ? 200 : 503, ready ? "ok\n" : "not ready\n");
}

bool Ops::MetricsAllowed(const web::Request& r) const {
    if (IsLoopback(handlers::ClientAddress(r))) {
        return true;
    }
    // With no token configured, a client that is not on loopback is refused whatever it sends.
    if (settings_.metricsToken.empty()) {
        return false;
    }
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view given = r.headers.get("Authorization");
    // The prefix is compared by case, so "bearer x" is refused. The min keeps substr's start
    // within a header shorter than the prefix, where it would throw.
    return given.substr(0, kBearer.size()) == kBearer &&
           SameSecret(given.substr(std::min(given.size(), kBearer.size())), settings_.metricsToken);
}

void Ops::MetricsHandler(web::ResponseWriter& w, web::Request& r) const {
    if (!MetricsAllowed(r)) {
        web::NotFound(w, r);
        return;
    }
    web::Exposition out;
    out.family("doorstep_http_requests_total", "counter", "Answers by route pattern and status.");
    for (const Route& route : routes_) {
        for (const auto& [status, count] : route.meter.statuses()) {
            const std::string code = status == 0 ? std::string(kOtherRoute) : std::to_string(status);
            out.sample("doorstep_http_requests_total", {{"route", route.pattern}, {"status", code}},
                       static_cast<double>(count));
        }
    }
    out.family("doorstep_http_request_duration_seconds", "histogram",
               "Time from a request's whole head to the end of its answer, by route pattern.");
    // A second pass over the routes, because the text format wants the samples of one family
    // together.
    for (const Route& route : routes_) {
        const web::HistogramSnapshot latency = route.meter.latency();
        // Routes not yet answered are skipped rather than printed as rows of empty buckets.
        if (latency.count != 0) {
            out.histogram("doorstep_http_request_duration_seconds", {{"route", route.pattern}}, latency);
        }
    }
    const web::Server* server = server_;
    const web::ServerStats stats = server ? server->stats() : web::ServerStats{};
    out.family("doorstep_worker_requests", "gauge", "Requests on the worker pool, running or waiting.");
    out.sample("doorstep_worker_requests", {}, static_cast<double>(stats.in_flight));
    out.family("doorstep_worker_queue", "gauge", "Requests waiting for a worker.");
    out.sample("doorstep_worker_queue", {}, static_cast<double>(stats.queued));
    out.family("doorstep_worker_capacity", "gauge",
               "Requests on the worker pool past which one is refused 503.");
    out.sample("doorstep_worker_capacity", {}, static_cast<double>(stats.capacity));

    const auth::BcryptGateStats bcrypt = auth::bcrypt_gate_stats();
    out.family("doorstep_bcrypt_waiting", "gauge", "Password hashes and checks waiting at bcrypt's gate.");
    out.sample("doorstep_bcrypt_waiting", {}, static_cast<double>(bcrypt.waiting));
    out.family("doorstep_bcrypt_running", "gauge", "Password hashes and checks running.");
    out.sample("doorstep_bcrypt_running", {}, static_cast<double>(bcrypt.running));

    const pg::PoolStats pool = pool_.Stats();
    out.family("doorstep_db_connections_in_use", "gauge", "Database connections lent out.");
    // Derived from one snapshot: 10 open and 4 idle make 6 in use.
    out.sample("doorstep_db_connections_in_use", {}, pool.open - pool.idle);
    out.family("doorstep_db_connections_open", "gauge", "Database connections open, idle or lent out.");
    out.sample("doorstep_db_connections_open", {}, pool.open);
    out.family("doorstep_db_connections_waiting", "gauge", "Callers waiting for a database connection.");
    out.sample("doorstep_db_connections_waiting", {}, pool.waiting);
    out.family("doorstep_db_errors_total", "counter",
               "Statements that ended in a database or connection error.");
    out.sample("doorstep_db_errors_total", {}, static_cast<double>(pg::statement_errors()));

    out.family("doorstep_spooled_bodies_total", "counter",
               "Request bodies and uploaded files moved to a temporary file.");
    out.sample("doorstep_spooled_bodies_total", {}, static_cast<double>(web::Spool::spilled_total()));
    out.family("doorstep_body_memory_bytes", "gauge", "Bytes of request bodies held in memory.");
    out.sample("doorstep_body_memory_bytes", {}, static_cast<double>(web::Spool::shared_in_use()));

    w.header().set("Content-Type", web::Exposition::kContentType);
    w.header().set("Cache-Control", "no-store");
    w.write(out.text());
}

void Ops::Answered(const web::Request& r, const web::ResponseWriter& w,
                   std::chrono::steady_clock::duration took) {
    // A request that went through no labelled handler has no index and falls to 0, "other"; so
    // does an index out of range.
    const std::int64_t index = r.int_value(kRouteKey).value_or(0);
    Route& route = routes_[index >= 0 && static_cast<std::size_t>(index) < routes_.size()
                               ? static_cast<std::size_t>(index)
                               : 0];
    // A handler that writes a body without setting a status, as MetricsHandler does, leaves 0
    // here, which counts as 200.
    const int status = w.status() == 0 ? 200 : w.status();
    route.meter.add(status, took);
    if (!settings_.accessLog || IsOpsRoute(route.pattern)) {
        return;
    }
    // These answers send no body even when a content length is set, so the log shows 0 bytes for
    // them.
    const bool bodiless = r.method == "HEAD" || status < 200 || status == 204 || status == 304;
    WriteAccessLog(r, route.pattern, status, bodiless ? 0 : w.content_length(), took);
}

void Ops::WriteAccessLog(const web::Request& r, std::string_view route, int status, std::uint64_t bytes,
                         std::chrono::steady_clock::duration took) const {
    // The path as the client sent it is preferred; without one, the decoded path is escaped again.
    std::string path = r.raw_path.empty() ? web::path_escape(r.path) : r.raw_path;
    if (path.size() > kLoggedPathLimit) {
        path.resize(kLoggedPathLimit);
    }
    const std::string method = r.method.substr(0, kLoggedMethodLimit);
    // Logged in milliseconds with three decimals: 1.23456 becomes 1234.56, rounds to 1235 and is
    // written as 1.235.
    const double millis = std::chrono::duration<double, std::milli>(took).count();
    const nlohmann::json line = {
        {"time", UtcTime(std::chrono::system_clock::now())},
        {"method", method},
        {"route", route},
        {"path", path},
        {"status", status},
        {"bytes", bytes},
        {"duration_ms", std::round(millis * 1000) / 1000},
        {"remote", handlers::ClientAddress(r)},
    };
    // Invalid UTF-8 from the client is replaced, where the default handler would throw. The
    // newline goes out in the same call as the line.
    logging::Stdout(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool Ops::KeepThroughDrain(const web::Request& r) {
    // ReadyzHandler then closes the kept connection itself with its "Connection: close" header.
    return r.path == "/readyz";
}

}  // namespace app
