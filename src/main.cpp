#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/context.h"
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
    models::InitDB();
    const app::Context context = app::LoadContext(*models::DB);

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

    // One address to listen on (an IPv6 one without brackets), or every interface.
    std::string host = config::Get("HTTP_HOST");
    if (host.empty()) {
        host = "0.0.0.0";
    } else if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }

    const web::Handler site = app::Protect(mux, context);
    logging::Print(fmt::format("Server started on localhost:{}", port));
    std::string failure = web::ListenAndServe(fmt::format("{}:{}", host, port), site, threads, {}, options);
    logging::Fatal(failure);
}
