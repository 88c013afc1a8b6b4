#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/context.h"
#include "app/ops.h"
#include "app/routes.h"
#include "base/numbers.h"
#include "config/env.h"
#include "log/logger.h"
#include "models/db.h"
#include "web/mux.h"
#include "web/server.h"

namespace {

// A positive whole number from the environment, or the fallback when unset or malformed.
unsigned Setting(std::string_view key, unsigned fallback) {
    const std::string text = config::Get(key);
    const auto value = base::ParseInt(text, {.plus = false});
    if (!value || *value <= 0 || *value > std::numeric_limits<unsigned>::max()) {
        return fallback;
    }
    return static_cast<unsigned>(*value);
}

// SIGTERM and SIGINT, blocked in every thread (the mask is inherited, so before any starts) and taken with
// sigwait, so no work runs in a signal handler. SIGINT found ignored stays ignored: a script's background job
// starts so, the script takes Ctrl-C and sends SIGTERM (scripts/run), and taking both would skip the drain.
sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    struct sigaction inherited {};
    if (::sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
        sigaddset(&signals, SIGINT);
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The next stop signal, or 0 once over is set.
int AwaitStopSignal(const sigset_t& signals, const std::atomic<bool>& over) {
    const timespec step{0, 50'000'000};
    while (!over) {
        const int signal = ::sigtimedwait(&signals, nullptr, &step);
        if (signal > 0) {
            return signal;
        }
    }
    return 0;
}

// Ends the process as the signal's default action does, without waiting for anything.
[[noreturn]] void ExitAtOnce(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

// Seconds from the environment, zero for off, or the fallback when unset or malformed.
std::chrono::seconds Timeout(std::string_view key, unsigned fallback) {
    const auto value = base::ParseInt(config::Get(key), {.plus = false});
    if (!value || *value < 0 || *value > std::numeric_limits<unsigned>::max()) {
        return std::chrono::seconds(fallback);
    }
    return std::chrono::seconds(*value);
}

}  // namespace

int main() {
    const sigset_t stopSignals = BlockStopSignals();
    models::InitDB();
    app::Context context = app::LoadContext(*models::DB, models::ReadDB);
    models::CheckSchemaVersion(*models::DB);
    // METRICS_TOKEN and ACCESS_LOG; the database's readiness is probed from here on.
    app::Ops ops(*models::DB, app::ReadOpsSettings());
    context.ops = &ops;

    web::ServeMux mux;
    app::RegisterRoutes(mux, context);

    // The I/O threads never wait, so one per core; the handlers that wait on the database and on bcrypt have
    // workers of their own, sized for waiting.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = Setting("HTTP_THREADS", cores);
    const unsigned port = Setting("HTTP_PORT", 8080);
    web::ServerOptions options;
    options.workers = Setting("HTTP_WORKERS", 512);
    options.queue = Setting("HTTP_QUEUE", 1024);
    options.idle_timeout = std::chrono::seconds(Setting("HTTP_IDLE_TIMEOUT", 120));
    options.body_memory = std::size_t{Setting("HTTP_BODY_MEMORY_MB", 256)} << 20;
    options.head_timeout = Timeout("HTTP_HEAD_TIMEOUT", 30);
    options.body_timeout = Timeout("HTTP_BODY_TIMEOUT", 30);
    options.on_answer = [&ops](const web::Request& r, const web::ResponseWriter& w,
                               std::chrono::steady_clock::duration took) { ops.Answered(r, w, took); };
    options.keep_through_drain = app::Ops::KeepThroughDrain;

    // One address to listen on (an IPv6 one without brackets), or every interface.
    std::string host = config::Get("HTTP_HOST");
    if (host.empty()) {
        host = "0.0.0.0";
    } else if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }

    const auto drainTimeout = std::chrono::seconds(Setting("HTTP_DRAIN_SECONDS", 20));

    const web::Handler site = app::Protect(mux, context);
    logging::Print(fmt::format("Server started on localhost:{}", port));
    web::Server server(site, options);
    ops.Attach(server);
    if (auto listening = server.listen(fmt::format("{}:{}", host, port)); !listening) {
        logging::Fatal(listening.error());
    }
    std::string failure;
    std::atomic<bool> served{false};
    std::thread serving([&] {
        failure = server.serve(threads);
        served = true;
    });
    if (AwaitStopSignal(stopSignals, served) == 0) {
        serving.join();
        logging::Fatal(failure);
    }

    // The requests in flight get until the deadline; a second signal meanwhile ends the process at once.
    const auto deadline = std::chrono::steady_clock::now() + drainTimeout;
    std::atomic<bool> drained{false};
    bool finished = false;
    std::thread draining([&] {
        finished = server.shutdown(deadline);
        drained = true;
    });
    if (const int again = AwaitStopSignal(stopSignals, drained); again != 0) {
        ExitAtOnce(again);
    }
    draining.join();
    serving.join();
    if (!finished) {
        // Handlers still run on the pool's connections: neither may be destroyed under them.
        logging::Print("Server stopped; requests still running were abandoned");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    ops.Stop();
    if (models::ReadDB != models::DB) {
        delete models::ReadDB;
    }
    models::ReadDB = nullptr;
    delete models::DB;
    models::DB = nullptr;
    logging::Print("Server stopped");
    return 0;
}
