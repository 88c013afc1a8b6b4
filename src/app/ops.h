#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pg/pool.h"
#include "web/metrics.h"
#include "web/request.h"
#include "web/response.h"
#include "web/server.h"

namespace app {

struct OpsSettings {
    // METRICS_TOKEN: a bearer token that opens /metrics to any client; empty: loopback clients only.
    std::string metricsToken;
    // ACCESS_LOG=1: one JSON line per request on stdout.
    bool accessLog = false;
    // DB_WAIT_SECONDS: while the database has been away for less, requests wait for it rather than fail, so
    // the server stays ready: every server shares the database, and a balancer that took them all out would
    // refuse the requests that would have waited.
    std::chrono::seconds databaseGrace{0};
};

// The settings from .env and the environment (loaded by then).
OpsSettings ReadOpsSettings();

// What a load balancer and an operator ask the process: /healthz (it answers), /readyz (it should get
// traffic), /metrics (counters and gauges), and the access log. Every route registered through Labelled
// counts its answers under its pattern; answers of no pattern count under "other", so no path a client makes
// up adds a label.
class Ops {
  public:
    // The database is pinged every second from a thread of its own, so /readyz never waits on it.
    Ops(pg::Pool& pool, OpsSettings settings);
    ~Ops();
    Ops(const Ops&) = delete;
    Ops& operator=(const Ops&) = delete;

    // The server whose queue and drain /readyz and /metrics report; until then both report none.
    void Attach(const web::Server& server);
    // Ends the pings; before the pool goes.
    void Stop();

    // The handler, its answers counted under the pattern.
    web::Handler Labelled(std::string_view pattern, web::Handler next);

    void HealthzHandler(web::ResponseWriter& w, web::Request& r) const;
    void ReadyzHandler(web::ResponseWriter& w, web::Request& r) const;
    void MetricsHandler(web::ResponseWriter& w, web::Request& r) const;

    // The server's answer hook: counts the answer and writes its access log line.
    void Answered(const web::Request& r, const web::ResponseWriter& w,
                  std::chrono::steady_clock::duration took);
    // The server's drain hook: a connection that polls /readyz stays open when the drain starts, so that its
    // next poll is answered "not ready".
    static bool KeepThroughDrain(const web::Request& r);

  private:
    struct Route {
        std::string pattern;
        web::RouteMeter meter;
    };

    void Probe();
    bool DatabaseAnswers() const;
    bool MetricsAllowed(const web::Request& r) const;
    void WriteAccessLog(const web::Request& r, std::string_view route, int status, std::uint64_t bytes,
                        std::chrono::steady_clock::duration took) const;

    pg::Pool& pool_;
    const OpsSettings settings_;
    std::atomic<const web::Server*> server_{nullptr};
    // Never moved once made (a deque keeps its elements in place); the first is "other".
    std::deque<Route> routes_;

    // The end of the last ping that came back within the bound, as nanoseconds of the steady clock; 0: none.
    std::atomic<std::int64_t> lastAnswer_{0};
    std::atomic<bool> lastFailed_{true};
    std::mutex probeMutex_;
    std::condition_variable probeWake_;
    bool stopping_ = false;
    std::thread prober_;
};

}  // namespace app
