// The address list: paging parameters, the rows and their appointments, the volunteers offered, failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "addresses.h"

namespace {

using addresses::Lines;
using addresses::Sql;

// The suite shares one server and one signed-in admin, while each test starts with empty address
// and appointment tables. Accounts added by a test are not removed by the fixture, so the tests
// use different email addresses. A test that alters the schema must put it back before it ends, or
// the tests after it fail.
class AddressList : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new addresses::ListServer();
        // A start failure ends the setup here, before an account is added on a server that is not
        // running.
        ASSERT_EQ(app().error(), "");
        admin_ = app().AddUser("ada@example.org", "pw", 1, "Ada");
        ASSERT_NE(admin_, 0);
    }
    // Deleting the server stops the application before its template directory goes, because
    // ListServer declares the templates first and members are destroyed in reverse order.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // RESTART IDENTITY starts the generated ids afresh for each test, and CASCADE also empties
    // tables whose foreign keys point at these two.
    void SetUp() override { Sql(app(), "TRUNCATE address_database, appointment RESTART IDENTITY CASCADE"); }

    static testapp::AppServer& app() { return *server_->app; }
    // The query is appended as it stands, so it must be empty or begin with "?" and already be
    // percent-encoded.
    static testhttp::Response Page(const std::string& query) {
        return app().Get("/addresses" + query, app().Session(admin_, 1));
    }

    static addresses::ListServer* server_;
    static std::int64_t admin_;
};

addresses::ListServer* AddressList::server_ = nullptr;
std::int64_t AddressList::admin_ = 0;

struct PagingCase {
    std::string query;
    std::string pagination;
    // Which of the counted rows (1-based, in key order) the page lists.
    int first, last;
};

// Builds the expected "P" line. The neighbouring page numbers are printed even when there is no
// such page: page 1 of 3 gives prev=false/0 next=true/2, and page 3 of 3 gives prev=true/2
// next=false/4. In the links a star marks the current page, and each entry ends in a space.
std::string Pagination(int cur, int pages, int n, int size, int start, int end, const std::string& links) {
    return fmt::format(
        "cur={} pages={} n={} size={} prev={}/{} next={}/{} rows={}-{} first=1 last={} links={}", cur, pages,
        n, size, cur > 1, cur - 1, cur < pages, cur + 1, start, end, pages, links);
}

// 45 addresses in the listed quadrant among 11 in another, interleaved, so a count or an offset over every
// address would show.
TEST_F(AddressList, PagesThroughTheListedQuadrant) {
    std::vector<std::int64_t> listed;
    // Every fifth address goes to the other quadrant, so the 21st listed row is the 26th address
    // added. An offset of 20 over all addresses would start page 2 at the 21st instead.
    for (int i = 1; i <= 56; ++i) {
        const std::int64_t id = addresses::AddAddress(app(), i % 5 == 0 ? "sw" : "ne");
        if (i % 5 != 0) {
            listed.push_back(id);
        }
    }
    ASSERT_EQ(listed.size(), 45u);
    const std::string first3 = "1* 2 3 ";
    // A page that is below 1, not a number or too big for 64 bits becomes page 1, but one that
    // parses and lies past the end becomes the last: 45 rows at 20 a page make 3 pages, so page 9
    // shows rows 41 to 45. Sizes outside 1 to 100 fall back to 20. "%2B" is an encoded plus sign,
    // since a bare one would decode to a space. Of a repeated parameter the first counts. At most
    // seven links appear, centred where possible: page 5 of 45 shows 2 to 8, page 45 shows 39 to
    // 45.
    const std::vector<PagingCase> cases = {
        {"", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=0", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=-3", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=abc", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=99999999999999999999", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?page=%2B2", Pagination(2, 3, 45, 20, 21, 40, "1 2* 3 "), 21, 40},
        {"?page=2&page=1", Pagination(2, 3, 45, 20, 21, 40, "1 2* 3 "), 21, 40},
        {"?page=9", Pagination(3, 3, 45, 20, 41, 45, "1 2 3* "), 41, 45},
        {"?page=9223372036854775807&pageSize=1", Pagination(45, 45, 45, 1, 45, 45, "39 40 41 42 43 44 45* "),
         45, 45},
        {"?pageSize=0", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?pageSize=101", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?pageSize=x", Pagination(1, 3, 45, 20, 1, 20, first3), 1, 20},
        {"?pageSize=1", Pagination(1, 45, 45, 1, 1, 1, "1* 2 3 4 5 6 7 "), 1, 1},
        {"?pageSize=1&page=5", Pagination(5, 45, 45, 1, 5, 5, "2 3 4 5* 6 7 8 "), 5, 5},
        {"?pageSize=100", Pagination(1, 1, 45, 100, 1, 45, "1* "), 1, 45},
        {"?pageSize=%2B7&page=7&success=assigned", Pagination(7, 7, 45, 7, 43, 45, "1 2 3 4 5 6 7* "), 43,
         45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = Page(c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        // Comparing whole vectors also proves that the line is printed exactly once.
        EXPECT_EQ(Lines(r.body, "P "), std::vector<std::string>{c.pagination});
        std::string ids;
        for (int k = c.first; k <= c.last; ++k) {
            ids += std::to_string(listed[static_cast<std::size_t>(k - 1)]) + " ";
        }
        EXPECT_EQ(Lines(r.body, "ids="), std::vector<std::string>{ids});
    }
}

// Neither address counts, as the quadrant is matched case-sensitively. An empty list still has one
// page, so page 4 is pulled back to 1 while the requested size of 5 is kept, and the row range
// reads 0-0.
TEST_F(AddressList, NoCountedRows) {
    addresses::AddAddress(app(), "sw");
    addresses::AddAddress(app(), "NE");
    for (const std::string query : {"", "?page=4&pageSize=5"}) {
        SCOPED_TRACE(query);
        auto r = Page(query);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string size = query.empty() ? "20" : "5";
        EXPECT_EQ(Lines(r.body, "P "), std::vector<std::string>{"cur=1 pages=1 n=0 size=" + size +
                                                                " prev=false/0 next=false/2 rows=0-0 first=1 "
                                                                "last=1 links=1* "});
        // The line is still printed with nothing after its prefix, hence one empty string and not
        // an empty vector.
        EXPECT_EQ(Lines(r.body, "ids="), std::vector<std::string>{""});
    }
}

// Each row carries its address and, when it has one, its appointment; the page data is the address page's.
TEST_F(AddressList, RowsShowAddressesAndWhoHoldsThem) {
    const std::int64_t vol = app().AddUser("val@example.org", "pw", 3, "Val");
    // A NULL house letter and an empty one must both print as "absent"; only the third address has
    // a letter.
    const std::int64_t absent = addresses::AddAddress(app(), "ne", "NULL");
    const std::int64_t empty = addresses::AddAddress(app(), "ne", "''");
    const std::int64_t lettered = addresses::AddAddress(app(), "ne", "'B'");
    // The time is stored from '9:30' and expected back as 09:30:00. The markup characters in the
    // address must come through this template unchanged.
    Sql(app(),
        fmt::format("UPDATE address_database SET visited_validated = true, address = '3B <Oak> Ave' "
                    "WHERE address_id = {0}; "
                    "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) "
                    "VALUES ({1}, {0}, '2031-04-05', '9:30')",
                    lettered, vol));
    auto r = Page("");
    ASSERT_EQ(r.status, 200) << r.body;
    // The row of an address without an appointment, after its id: the flag before "absent" is
    // false and the last four fields are empty. {0} stands for the current UTC year, which appears
    // twice.
    const std::string free = "|1 Main St|Main|St|ne|1|absent|-114.5|51.25|false|{0}|{0}|false|absent||||";
    const int year = std::stoi(addresses::UtcDay(0).substr(0, 4));
    EXPECT_EQ(Lines(r.body, "row="),
              (std::vector<std::string>{
                  std::to_string(absent) + fmt::format(fmt::runtime(free), year),
                  std::to_string(empty) + fmt::format(fmt::runtime(free), year),
                  fmt::format("{}|3B <Oak> Ave|Main|St|ne|1|B|-114.5|51.25|true|{}|{}|true|{}|Val User|"
                              "val@example.org|2031-04-05|09:30:00",
                              lettered, year, year, vol),
              }));
    EXPECT_EQ(Lines(r.body, "data="),
              std::vector<std::string>{"Title:Addresses IsAuthenticated:true ShowAdminNav:true "
                                       "ActiveSection:address UserName:Ada Role:admin RoleIsText:true "
                                       "Keys:9"});
}

// A row that cannot be read is logged and left out; the count still holds it, the record numbers do not.
TEST_F(AddressList, AnUnreadableRowIsLoggedAndLeftOut) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(addresses::AddAddress(app(), "ne"));
    }
    // The column's NOT NULL rule has to be lifted before the middle row can hold the NULL that
    // makes it unreadable.
    Sql(app(), fmt::format("ALTER TABLE address_database ALTER COLUMN street_type DROP NOT NULL; "
                           "UPDATE address_database SET street_type = NULL WHERE address_id = {}",
                           ids[1]));
    accounts::Log log(app());
    const std::size_t mark = log.Count();
    auto r = Page("");
    // Mended before the first assertion, because a failing ASSERT leaves the test at once and the
    // schema is shared. The row goes first, as SET NOT NULL fails while a NULL remains.
    Sql(app(),
        "DELETE FROM address_database WHERE street_type IS NULL; "
        "ALTER TABLE address_database ALTER COLUMN street_type SET NOT NULL");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Lines(r.body, "ids="), std::vector<std::string>{fmt::format("{} {} ", ids[0], ids[2])});
    // Three rows are counted but only two were read, so n=3 stands beside rows=1-2.
    EXPECT_EQ(Lines(r.body, "P "), std::vector<std::string>{Pagination(1, 1, 3, 20, 1, 2, "1* ")});
    log.ExpectSince(mark, "Scan error: ");
}

// Every actively linked user is offered, whatever the role; inactive links and other admins' volunteers are
// not.
TEST_F(AddressList, OffersTheAdminsActiveVolunteers) {
    const std::int64_t lonely = app().AddUser("lonely@example.org", "pw", 1, "Lon");
    const std::int64_t busy = app().AddUser("busy@example.org", "pw", 1, "Bea");
    const std::int64_t lead = app().AddUser("lead@example.org", "pw", 2, "Lea");
    const std::int64_t vol = app().AddUser("vol@example.org", "pw", 3, "Vic");
    const std::int64_t idle = app().AddUser("idle@example.org", "pw", 3, "Ida");
    // The busy admin has two active links, one of them to a team lead, and an inactive one; the
    // lonely admin has only an inactive one.
    addresses::Link(app(), busy, lead);
    addresses::Link(app(), busy, vol);
    addresses::Link(app(), lonely, idle, false);
    addresses::Link(app(), busy, idle, false);
    addresses::AddAddress(app(), "ne");

    // These requests carry the sessions of the two new admins, since Page always signs in as the
    // fixture's own.
    auto none = app().Get("/addresses", app().Session(lonely, 1));
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(Lines(none.body, "users="), std::vector<std::string>{""});
    EXPECT_EQ(Lines(none.body, "ids=").size(), 1u);

    auto some = app().Get("/addresses", app().Session(busy, 1));
    ASSERT_EQ(some.status, 200) << some.body;
    const auto users = Lines(some.body, "users=");
    ASSERT_EQ(users.size(), 1u);
    // The database's order: either is right.
    const std::string a = fmt::format("{}:Lea User,", lead), b = fmt::format("{}:Vic User,", vol);
    EXPECT_TRUE(users[0] == a + b || users[0] == b + a) << users[0];
}

// A failing statement answers 500 "Database error" with its own log line.
TEST_F(AddressList, FailingStatementsAnswerDatabaseError) {
    struct Case {
        std::string name, break_sql, mend_sql, log;
    };
    // Renaming a table breaks one statement and leaves those before it working, so each case
    // reaches its own log line. The volunteers case, for instance, needs the count and the list to
    // succeed first.
    const std::vector<Case> cases = {
        {"count", "ALTER TABLE address_tally RENAME TO address_tally_off",
         "ALTER TABLE address_tally_off RENAME TO address_tally", "Count query error: "},
        {"list", "ALTER TABLE appointment RENAME TO appointment_off",
         "ALTER TABLE appointment_off RENAME TO appointment", "Query error: "},
        {"volunteers", "ALTER TABLE admin_volunteers RENAME TO admin_volunteers_off",
         "ALTER TABLE admin_volunteers_off RENAME TO admin_volunteers", "Failed to fetch users: "},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sql(app(), c.break_sql);
        const std::size_t mark = log.Count();
        auto r = Page("");
        // The table gets its name back before the answer is checked, as the next case and later
        // tests use the same database.
        Sql(app(), c.mend_sql);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Database error\n");
        log.ExpectSince(mark, c.log);
    }
}

}  // namespace
