/*
 * Builds a complete site inside the test process and lets tests fill, query and compare it. The
 * constructor works from the database through the working directory and pool to the protected
 * handler, and Send passes requests straight to that handler with a session cookie it signs
 * itself. The insert helpers write to the database that the handler's pool uses; MakeCast lays out
 * a fixed set of rows with them, and ExpectUnchanging compares Tables snapshots around each
 * request. While a Site is set up, its scratch directory is the working directory of the whole
 * process.
 */
#include "site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/routes.h"
#include "models/claims.h"
#include "testweb/inprocess.h"

namespace inprocess {

namespace {

// Written to .env as JWT_SECRET and used by Send to sign cookies. The two must agree, or signed-in
// requests would be treated as a visitor's.
constexpr std::string_view kSessionKey = "in-process-site-key";

}  // namespace

// Setup failures end up in error_ instead of an exception. An early return leaves site_ without a
// handler, so callers check error() before sending anything.
Site::Site() {
    if (db_.error()) {
        error_ = *db_.error();
        return;
    }
    if (workdir_.path().empty()) {
        error_ = "no scratch directory";
        return;
    }
    std::error_code ec;
    // Links, not copies, so pages render from the source tree's own templates.
    std::filesystem::create_directory_symlink(testapp::SourcePath("static"), workdir_ / "static", ec);
    std::filesystem::create_directory_symlink(testapp::SourcePath("templates"), workdir_ / "templates", ec);
    // A real directory, unlike the two links, so uploaded files land in the scratch directory and
    // not in the source tree.
    std::filesystem::create_directory(workdir_ / "uploads", ec);
    // The doubled braces are fmt's escape: the file receives {z}/{x}/{y}.
    workdir_.Write(".env",
                   fmt::format("JWT_SECRET={}\nTEMPLATES_URL=templates\nMAP_TILE_URL=https://tiles.test/"
                               "{{z}}/{{x}}/{{y}}.png\n",
                               kSessionKey));
    // Pages read .env and their templates relative to the working directory, as the server does.
    previousDir_ = std::filesystem::current_path().string();
    // Must precede LoadContext, which depends on the .env just written here.
    std::filesystem::current_path(workdir_.path());
    pool_ = std::make_unique<pg::Pool>(db_.conninfo(), 8);
    context_ = app::LoadContext(*pool_);
    app::RegisterRoutes(mux_, context_);
    site_ = app::Protect(mux_, context_);
}

// previousDir_ is empty when setup stopped early, and then there is nothing to restore. This body
// runs before the members are destroyed, so the process has left the scratch directory by the time
// workdir_ goes; db_, declared first, goes last, after the pool.
Site::~Site() {
    if (!previousDir_.empty()) {
        std::filesystem::current_path(previousDir_);
    }
}

// The role goes into the token as given and is not looked up in users, so a test can send one user
// id with several roles. With role 0 the user id is ignored.
testhttp::Response Site::Send(const std::string& method, const std::string& target, std::int64_t user,
                              std::int64_t role, const std::string& body) {
    testhttp::HeaderList headers;
    if (role != 0) {
        const auto now = std::chrono::system_clock::now();
        auto token = models::SignSessionToken(
            models::NewSessionClaims(user, role, now + std::chrono::hours(12), now), kSessionKey);
        EXPECT_TRUE(token);
        headers.emplace_back("Cookie", "session=" + token.value_or(""));
    }
    if (!body.empty()) {
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    return testweb::Serve(site_, method, target, headers, body);
}

std::int64_t Site::AddPerson(const std::string& first, std::int64_t role) {
    static std::atomic<int> serial{0};
    const int n = ++serial;
    const std::string id = db_.Scalar(
        fmt::format("INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
                    "VALUES ('{}', 'Person', 'p{}@example.org', '555-{:04}', 'x', {}) RETURNING user_id",
                    first, n, n, role));
    EXPECT_FALSE(id.empty()) << first;
    return id.empty() ? 0 : std::stoll(id);
}

// Every address has the same text and coordinates; only the returned id tells them apart.
std::int64_t Site::AddAddress() {
    const std::string id = db_.Scalar(
        "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
        "longitude, latitude) VALUES ('1 Main St', 'Main', 'St', 'NE', '1', -114.5, 51.25) RETURNING "
        "address_id");
    EXPECT_FALSE(id.empty());
    return id.empty() ? 0 : std::stoll(id);
}

void Site::Link(std::int64_t admin, std::int64_t user, bool active) {
    Sql(fmt::format("INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active) VALUES ({}, {}, {})",
                    admin, user, active));
}

// ASSERT returns from this function only, so the caller carries on after a failure.
void Site::Sql(const std::string& sql) const {
    auto result = db_.Sql(sql);
    ASSERT_FALSE(result.err) << sql << ": " << *result.err;
}

// The fixed ORDER BY makes equal rows give equal text. A link row reads like "1|3|t|", and "--"
// closes each table. Including updated_at exposes an update that only touches that timestamp.
std::string Site::Tables() const {
    std::string out;
    for (const char* query :
         {"SELECT user_id, first_name, last_name, email, phone, role_id, updated_at FROM users ORDER BY 1",
          "SELECT admin_id, volunteer_id, is_active FROM admin_volunteers ORDER BY 1, 2",
          "SELECT team_id, volunteer_id, team_lead_id FROM team ORDER BY 1",
          "SELECT sched_id, user_id, address_id, appointment_date, appointment_time FROM appointment "
          "ORDER BY 1"}) {
        auto result = db_.Sql(query);
        EXPECT_FALSE(result.err) << query << ": " << result.err.value_or("");
        for (const auto& row : result.rows) {
            for (const auto& cell : row) {
                out += cell.value_or("NULL");
                out += '|';
            }
            out += '\n';
        }
        out += "--\n";
    }
    return out;
}

Cast MakeCast(Site& site) {
    Cast c{};
    c.ada = site.AddPerson("Ada", 1);
    c.bea = site.AddPerson("Bea", 1);
    c.lee = site.AddPerson("Lee", 2);
    c.lou = site.AddPerson("Lou", 2);
    c.lin = site.AddPerson("Lin", 2);
    c.lars = site.AddPerson("Lars", 2);
    c.val = site.AddPerson("Val", 3);
    c.fay = site.AddPerson("Fay", 3);
    c.ida = site.AddPerson("Ida", 3);
    c.omar = site.AddPerson("Omar", 3);
    c.olga = site.AddPerson("Olga", 3);
    for (auto user : {c.lee, c.lou, c.val, c.fay}) {
        site.Link(c.ada, user);
    }
    site.Link(c.ada, c.lin, false);
    site.Link(c.ada, c.ida, false);
    for (auto user : {c.lars, c.omar, c.olga}) {
        site.Link(c.bea, user);
    }
    // Inserted directly because the team page refuses some of these pairs: Olga is linked to Bea,
    // while Lee is Ada's lead.
    site.Sql(fmt::format("INSERT INTO team (volunteer_id, team_lead_id) VALUES ({}, {}), ({}, {}), ({}, {})",
                         c.val, c.lee, c.olga, c.lee, c.ida, c.lou));
    c.free = site.AddAddress();
    c.held = site.AddAddress();
    c.spare = site.AddAddress();
    site.Sql(
        fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) "
                    "VALUES ({}, {}, '{}', '10:00'), ({}, {}, '{}', '11:00')",
                    c.val, c.held, UtcDay(30), c.ida, c.spare, UtcDay(30)));
    return c;
}

// The snapshot is taken once, so after a case that changes a row the later cases fail too; the
// first failing trace names the culprit.
void ExpectUnchanging(Site& site, std::int64_t user, std::int64_t role, const std::vector<Case>& cases) {
    const std::string before = site.Tables();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = site.Send(c.method, c.target, user, role, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), c.answer);
        } else {
            EXPECT_EQ(r.body, c.answer + "\n");
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(site.Tables(), before);
    }
}

// Flooring gives midnight UTC, and adding days then rolls over months: one day from 2025-01-31
// 23:50 UTC is 2025-02-01.
std::string UtcDay(int days) {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return fmt::format("{:%F}", today + std::chrono::days(days));
}

}  // namespace inprocess
