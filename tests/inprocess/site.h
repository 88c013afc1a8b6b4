#pragma once

// The whole site in the test's process: a fresh database, a pool on it, the application context loaded from
// a working directory laid out as the server's (.env, templates, static, uploads), and the routes that
// RegisterRoutes wires behind Protect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "pg/fresh_database.h"
#include "pg/pool.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"
#include "web/mux.h"

namespace inprocess {

class Site {
  public:
    Site();
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Empty when the site is ready; otherwise what could not be set up.
    const std::string& error() const { return error_; }
    const testpg::FreshDatabase& db() const { return db_; }

    // A request through the site as the given user (role 0: no session cookie). A body is sent as a form.
    testhttp::Response Send(const std::string& method, const std::string& target, std::int64_t user = 0,
                            std::int64_t role = 0, const std::string& body = {});

    // Inserts a user who cannot sign in through the form; returns the id.
    std::int64_t AddPerson(const std::string& first, std::int64_t role);
    // Adds an address; returns the id.
    std::int64_t AddAddress();
    // Links a volunteer or lead to an admin.
    void Link(std::int64_t admin, std::int64_t user, bool active = true);
    // Runs SQL and fails the test when it fails.
    void Sql(const std::string& sql) const;
    // The users, links, teams and appointments as text, for before-and-after comparisons.
    std::string Tables() const;

  private:
    testpg::FreshDatabase db_;
    testapp::TempDir workdir_;
    std::string previousDir_;
    std::unique_ptr<pg::Pool> pool_;
    app::Context context_;
    web::ServeMux mux_;
    web::Handler site_;
    std::string error_;
};

// The people and addresses of the form and refusal tables. Ada's links: Lee and Lou (leads), Val (in Lee's
// team), Fay (in no team), and Lin and Ida (links not active; Ida in Lou's team). Bea's: Lars (lead) and
// Omar and Olga (Olga in Lee's team). Val holds an appointment at `held` on day 30 at 10:00, Ida one at
// `spare`; `free` has none.
struct Cast {
    std::int64_t ada, bea, lee, lou, lin, lars, val, fay, ida, omar, olga;
    std::int64_t free, held, spare;
};
Cast MakeCast(Site& site);

// A suite of tables on one site and its cast, made once for the suite.
class CastSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new Site();
        ASSERT_EQ(site_->error(), "");
        cast_ = MakeCast(*site_);
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    static inline Site* site_ = nullptr;
    static inline Cast cast_{};
};

// One request of a table and the answer it gets: the error text without its newline, or the Location of a
// redirect.
struct Case {
    std::string name;
    std::string method, target, body;
    int status;
    std::string answer;
};

// Sends each case as the user and checks its answer, and that it changed none of the tables.
void ExpectUnchanging(Site& site, std::int64_t user, std::int64_t role, const std::vector<Case>& cases);

// The UTC calendar day `days` from today, YYYY-MM-DD.
std::string UtcDay(int days);

}  // namespace inprocess
