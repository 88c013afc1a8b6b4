// What a load balancer and an operator see: /healthz, /readyz as the database and the drain change, /metrics
// and who may read it, and the access log.

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pg/cluster.h"
#include "testapp/app_server.h"

namespace {

using namespace std::chrono_literals;

// Polls until the condition holds (true) or the bound passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool IsNameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// One sample line: the metric's name, its labels as written (with their braces, without le), le's value, and
// the value; false when the line is not a sample.
struct Sample {
    std::string name, labels, le;
    double value = 0;
};
bool ParseSample(const std::string& line, Sample& out) {
    std::size_t i = 0;
    while (i < line.size() && IsNameChar(line[i], i == 0)) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    out = Sample{line.substr(0, i), "", "", 0};
    if (i < line.size() && line[i] == '{') {
        std::string kept = "{";
        ++i;
        while (i < line.size() && line[i] != '}') {
            const std::size_t keyStart = i;
            while (i < line.size() && IsNameChar(line[i], i == keyStart)) {
                ++i;
            }
            const std::string key = line.substr(keyStart, i - keyStart);
            if (key.empty() || line.compare(i, 2, "=\"") != 0) {
                return false;
            }
            i += 2;
            std::string value;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\') {
                    if (i + 1 >= line.size() ||
                        std::string_view("\\\"n").find(line[i + 1]) == std::string::npos) {
                        return false;
                    }
                    value += line.substr(i, 2);
                    i += 2;
                } else if (line[i] == '\n') {
                    return false;
                } else {
                    value += line[i++];
                }
            }
            if (i >= line.size()) {
                return false;
            }
            ++i;
            if (key == "le") {
                out.le = value;
            } else {
                kept += (kept.size() > 1 ? "," : "") + key + "=\"" + value + "\"";
            }
            if (i < line.size() && line[i] == ',') {
                ++i;
            }
        }
        if (i >= line.size()) {
            return false;
        }
        ++i;
        out.labels = kept + "}";
    }
    if (i >= line.size() || line[i] != ' ') {
        return false;
    }
    const std::string value = line.substr(i + 1);
    if (value == "+Inf") {
        out.value = INFINITY;
        return true;
    }
    std::size_t used = 0;
    try {
        out.value = std::stod(value, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == value.size() && !value.empty();
}

// A scrape read as a scraper reads it: every sample by its name and labels as written. Fails the test on a
// line that is not HELP, TYPE or a sample, on a sample of a family without a TYPE before it, and on a
// histogram whose buckets are not cumulative or whose +Inf bucket is not its count.
std::map<std::string, double> ParseExposition(const std::string& text) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::map<std::string, double> lastBucket, infBucket;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
            EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice: " << line;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        Sample s;
        if (!ParseSample(line, s)) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        std::string family = s.name;
        std::string suffix;
        for (std::string end : {"_bucket", "_sum", "_count"}) {
            if (s.name.size() > end.size() &&
                s.name.compare(s.name.size() - end.size(), end.size(), end) == 0 &&
                types.count(s.name.substr(0, s.name.size() - end.size())) != 0) {
                family = s.name.substr(0, s.name.size() - end.size());
                suffix = end;
            }
        }
        EXPECT_TRUE(types.count(family) != 0) << "no TYPE before " << line;
        const std::string series = family + s.labels;
        if (suffix == "_bucket") {
            EXPECT_GE(s.value, lastBucket[series]) << line;
            lastBucket[series] = s.value;
            if (s.le == "+Inf") {
                infBucket[series] = s.value;
            }
            continue;
        }
        if (suffix == "_count") {
            EXPECT_EQ(infBucket[series], s.value) << line;
        }
        EXPECT_TRUE(samples.emplace(s.name + s.labels, s.value).second) << "sample twice: " << line;
    }
    return samples;
}

std::map<std::string, double> Scrape(testapp::AppServer& app) {
    auto r = app.Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    return ParseExposition(r.body);
}

double Answers(const std::map<std::string, double>& samples, const std::string& route, int status) {
    const auto it = samples.find("doorstep_http_requests_total{route=\"" + route + "\",status=\"" +
                                 std::to_string(status) + "\"}");
    return it == samples.end() ? 0 : it->second;
}

void ExpectProbeAnswer(const testhttp::Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.error;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// Readiness follows a database of the test's own: ready while it answers, not ready once it is gone, ready
// again when it is back; the process stays healthy throughout, and the failed statements are counted.
TEST(Ops, ReadinessFollowsTheDatabase) {
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    auto& cluster = *made.cluster;
    testapp::AppOptions options;
    options.env = {{"DB_HOST", cluster.host()},
                   {"DB_PORT", std::to_string(cluster.port())},
                   {"DB_USER", cluster.user()},
                   {"DB_PASSWORD", cluster.password()},
                   {"DB_NAME", "postgres"},
                   // Ready through a database outage this long: requests wait for it meanwhile.
                   {"DB_WAIT_SECONDS", "1"}};
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");

    ExpectProbeAnswer(app.Get("/healthz"), 200, "ok\n");
    ASSERT_TRUE(Eventually([&] { return app.Get("/readyz").status == 200; }));
    ExpectProbeAnswer(app.Get("/readyz"), 200, "ok\n");

    // This database has no tables: a sign-in's statement fails.
    const double errorsBefore = Scrape(app)["doorstep_db_errors_total"];
    app.Post("/login", {{"email", "a@example.org"}, {"password", "pw"}});
    EXPECT_GT(Scrape(app)["doorstep_db_errors_total"], errorsBefore);

    ASSERT_FALSE(cluster.Stop());
    EXPECT_TRUE(Eventually([&] { return app.Get("/readyz").status == 503; }));
    ExpectProbeAnswer(app.Get("/readyz"), 503, "not ready\n");
    ExpectProbeAnswer(app.Get("/healthz"), 200, "ok\n");

    ASSERT_FALSE(cluster.Start());
    EXPECT_TRUE(Eventually([&] { return app.Get("/readyz").status == 200; }));
    EXPECT_EQ(app.Get("/readyz").body, "ok\n");
}

// A load balancer polling /readyz on a keep-alive connection hears the drain from its next poll: the drain
// keeps that connection open, answers 503 on it and closes it, and the process then ends long before the
// drain's deadline.
TEST(Ops, DrainAnswersNotReadyOnThePollersConnection) {
    testapp::AppOptions options;
    options.dotenv["HTTP_DRAIN_SECONDS"] = "60";
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(Eventually([&] { return app.Get("/readyz").status == 200; }));

    testhttp::Connection poller(app.port());
    ASSERT_EQ(poller.error(), "");
    ExpectProbeAnswer(poller.request("GET", "/readyz"), 200, "ok\n");

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.process().pid(), SIGTERM), 0);
    // The drain has begun once new connections are refused.
    ASSERT_TRUE(Eventually([&] { return app.Get("/healthz").status == 0; }));

    const auto draining = poller.request("GET", "/readyz");
    ExpectProbeAnswer(draining, 503, "not ready\n");
    EXPECT_EQ(draining.header("Connection"), "close");
    EXPECT_TRUE(Eventually([&] { return !poller.is_open(); }, 5s));

    EXPECT_EQ(app.process().WaitForExit(30s), 0) << app.process().Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
}

// The loopback rule reads the client as sign-in does: behind a trusted proxy, the forwarded address. So a
// visitor that reaches the server through a local proxy is not local, and only the token lets one in.
TEST(Ops, MetricsAreForLoopbackClientsOrTheTokensHolder) {
    const std::string token = "metrics-token-0123456789";
    struct Case {
        const char* name;
        bool tokenSet;
        testhttp::HeaderList headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"a loopback client", false, {}, 200},
        {"a loopback client, token set", true, {}, 200},
        {"loopback forwarded by the proxy", false, {{"X-Forwarded-For", "127.0.0.1"}}, 200},
        {"a remote client", false, {{"X-Forwarded-For", "203.0.113.7"}}, 404},
        {"a remote client, no token set",
         false,
         {{"X-Forwarded-For", "203.0.113.7"}, {"Authorization", "Bearer "}},
         404},
        {"a remote client with the token",
         true,
         {{"X-Forwarded-For", "203.0.113.7"}, {"Authorization", "Bearer " + token}},
         200},
        {"a wrong token",
         true,
         {{"X-Forwarded-For", "203.0.113.7"}, {"Authorization", "Bearer " + token + "x"}},
         404},
        {"the token's prefix",
         true,
         {{"X-Forwarded-For", "203.0.113.7"}, {"Authorization", "Bearer " + token.substr(0, 10)}},
         404},
        {"another scheme",
         true,
         {{"X-Forwarded-For", "203.0.113.7"}, {"Authorization", "Basic " + token}},
         404},
        {"a remote client, loopback spoofed before it",
         false,
         {{"X-Forwarded-For", "127.0.0.1, 203.0.113.7"}},
         404},
    };
    for (bool tokenSet : {false, true}) {
        testapp::AppOptions options;
        options.dotenv["TRUSTED_PROXY"] = "127.0.0.1";
        if (tokenSet) {
            options.dotenv["METRICS_TOKEN"] = token;
        }
        testapp::AppServer app(options);
        ASSERT_EQ(app.error(), "");
        for (const Case& c : cases) {
            if (c.tokenSet != tokenSet) {
                continue;
            }
            SCOPED_TRACE(c.name);
            const auto r = app.Get("/metrics", c.headers);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status == 404) {
                // The same answer as a path that does not exist, so a scan learns nothing.
                EXPECT_EQ(r.body, "404 page not found\n");
            } else {
                EXPECT_NE(r.body.find("# TYPE doorstep_http_requests_total counter"), std::string::npos);
            }
        }
    }
}

// The counters move as requests are served, under route patterns only: ids and made-up paths add no label.
TEST(Ops, CountersMoveByRoutePattern) {
    testapp::AppOptions options;
    options.dotenv["HTTP_BODY_MEMORY_MB"] = "1";
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const auto before = Scrape(app);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(app.Get("/register").status, 200);
    }
    EXPECT_EQ(app.Get("/volunteer/edit?id=12345").status, 303);
    EXPECT_EQ(app.Get("/no/such/page/67890").status, 200);
    EXPECT_EQ(app.Get("/static/../login").status, 301);
    EXPECT_EQ(app.Get("/static/none-98765.css").status, 404);
    // Past the 1 MiB body budget, a body goes to its temporary file.
    const std::string big(2 << 20, 'a');
    testhttp::request(app.port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "email=" + big);

    const auto after = Scrape(app);
    EXPECT_EQ(Answers(after, "/register", 200) - Answers(before, "/register", 200), 3);
    EXPECT_EQ(Answers(after, "/volunteer/edit", 303) - Answers(before, "/volunteer/edit", 303), 1);
    EXPECT_EQ(Answers(after, "/", 200) - Answers(before, "/", 200), 1);
    EXPECT_EQ(Answers(after, "other", 301) - Answers(before, "other", 301), 1);
    EXPECT_EQ(Answers(after, "/static/", 404) - Answers(before, "/static/", 404), 1);
    // The scrape before this one counted too.
    EXPECT_GE(Answers(after, "/metrics", 200), 1);
    EXPECT_EQ(after.at("doorstep_http_request_duration_seconds_count{route=\"/register\"}"), 3);
    EXPECT_GT(after.at("doorstep_spooled_bodies_total"), before.count("doorstep_spooled_bodies_total")
                                                             ? before.at("doorstep_spooled_bodies_total")
                                                             : -1);
    EXPECT_GE(after.at("doorstep_spooled_bodies_total"), 1);
    for (const char* gauge :
         {"doorstep_worker_requests", "doorstep_worker_queue", "doorstep_bcrypt_waiting",
          "doorstep_bcrypt_running", "doorstep_db_connections_in_use", "doorstep_db_connections_waiting",
          "doorstep_db_errors_total", "doorstep_body_memory_bytes"}) {
        EXPECT_EQ(after.count(gauge), 1u) << gauge;
    }
    EXPECT_EQ(after.at("doorstep_worker_capacity"), 512 + 1024);
    for (const auto& [series, value] : after) {
        for (const char* made : {"12345", "67890", "98765", "no/such"}) {
            EXPECT_EQ(series.find(made), std::string::npos) << series;
        }
    }
}

// One JSON line per request on stdout beside the other output; never the query, cookies or a token, and
// nothing for the operator's routes.
TEST(Ops, AccessLogLinesAreJsonWithoutSecrets) {
    testapp::AppOptions options;
    options.dotenv["ACCESS_LOG"] = "1";
    options.dotenv["TRUSTED_PROXY"] = "127.0.0.1";
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const auto page = app.Get("/register?email=query-secret%40example.org&token=query-token",
                              {{"Cookie", "token=cookie-secret"}, {"Authorization", "Bearer header-secret"}});
    EXPECT_EQ(page.status, 200);
    app.Get("/healthz");
    app.Get("/readyz");
    app.Get("/metrics");
    app.Get("/a%22quote%5Cb/x?y=query-secret", {{"X-Forwarded-For", "198.51.100.9"}});
    app.Get("/static/../login");
    ASSERT_FALSE(app.process().StopCleanly());

    const std::string out = app.process().Stdout();
    for (const char* secret : {"query-secret", "query-token", "cookie-secret", "header-secret"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Database connection successful") {
            continue;
        }
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        lines.push_back(std::move(parsed));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    const std::set<std::string> keys = {"time",   "method", "route",       "path",
                                        "status", "bytes",  "duration_ms", "remote"};
    for (const auto& l : lines) {
        std::set<std::string> have;
        for (const auto& [key, value] : l.items()) {
            have.insert(key);
        }
        EXPECT_EQ(have, keys) << l.dump();
        const std::string time = l["time"];
        // 2027-01-03T00:40:00.123Z
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.substr(10, 1) + time.substr(19, 1) + time.substr(23), "T.Z") << time;
        EXPECT_GE(l["duration_ms"].get<double>(), 0);
        EXPECT_EQ(l["method"], "GET");
    }
    // A line is written once its answer has gone, so a request answered on a worker may be logged after the
    // next one: the lines are matched by path.
    std::map<std::string, nlohmann::json> byPath;
    for (const auto& l : lines) {
        byPath[l["path"].get<std::string>()] = l;
    }
    ASSERT_EQ(byPath.size(), 3u) << out;
    const auto& registerLine = byPath["/register"];
    EXPECT_EQ(registerLine["route"], "/register");
    EXPECT_EQ(registerLine["status"], 200);
    EXPECT_EQ(registerLine["bytes"], page.body.size());
    EXPECT_EQ(registerLine["remote"], "127.0.0.1");
    const auto& quoted = byPath["/a%22quote%5Cb/x"];
    EXPECT_EQ(quoted["route"], "/");
    EXPECT_EQ(quoted["remote"], "198.51.100.9");
    ASSERT_EQ(byPath.count("/static/../login"), 1u) << out;
    EXPECT_EQ(byPath["/static/../login"]["route"], "other");
    EXPECT_EQ(byPath["/static/../login"]["status"], 301);
}

}  // namespace
