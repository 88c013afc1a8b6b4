/*
 * Builds the probe server, writes fixture rows and turns tables and pages into text that tests can
 * compare. The row helpers go straight to the app's database, so they work without a request or a
 * session. Link and AddMembership take the ids that AddPerson returns, so people are added first.
 * Page prepares an answer for comparison, and SortedLists then removes the effect of row order
 * from both the expected and the actual text.
 */
#include "people.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

namespace people {

std::unique_ptr<accounts::ProbeServer> MakeProbe(testapp::AppOptions options) {
    auto probe = std::make_unique<accounts::ProbeServer>(std::move(options));
    const std::filesystem::path dir = probe->templates.path();
    // The directory must exist first, since opening an output file does not create its parents.
    std::filesystem::create_directories(dir / "volunteer");
    for (const char* page :
         {"volunteer/volunteer.html", "volunteer/edit_volunteer.html", "volunteer/team_builder.html"}) {
        std::ofstream(dir / page).flush();
    }
    return probe;
}

// The names are pasted between single quotes, so they must not contain one themselves.
std::int64_t AddPerson(testapp::AppServer& app, const std::string& first, const std::string& last,
                       std::int64_t role) {
    static std::atomic<int> serial{0};
    const int n = ++serial;
    const auto id = app.db().Scalar(
        fmt::format("INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
                    "VALUES ('{}', '{}', 'p{}@example.org', '555-{:04}', 'x', {}) RETURNING user_id",
                    first, last, n, n, role));
    // Not an ASSERT, which needs a function returning void; after a failure the caller gets 0.
    EXPECT_FALSE(id.empty()) << first;
    return id.empty() ? 0 : std::stoll(id);
}

void Link(testapp::AppServer& app, std::int64_t admin, std::int64_t user, bool active) {
    Sql(app,
        fmt::format("INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active) VALUES ({}, {}, {})",
                    admin, user, active));
}

std::int64_t AddMembership(testapp::AppServer& app, std::int64_t lead, std::int64_t volunteer) {
    const auto id = app.db().Scalar(fmt::format(
        "INSERT INTO team (volunteer_id, team_lead_id) VALUES ({}, {}) RETURNING team_id", volunteer, lead));
    EXPECT_FALSE(id.empty());
    return id.empty() ? 0 : std::stoll(id);
}

void Sql(testapp::AppServer& app, const std::string& sql) {
    auto result = app.db().Sql(sql);
    // A failure here returns only from this helper, and the calling test runs on.
    ASSERT_FALSE(result.err) << sql << ": " << *result.err;
}

std::string Tables(testapp::AppServer& app) {
    std::string out;
    // Including updated_at makes a save visible even if it only touches the row's timestamp.
    for (const char* query :
         {"SELECT user_id, first_name, last_name, email, phone, role_id, updated_at FROM users ORDER BY 1",
          "SELECT admin_id, volunteer_id, is_active FROM admin_volunteers ORDER BY 1, 2",
          "SELECT team_id, volunteer_id, team_lead_id FROM team ORDER BY 1"}) {
        auto result = app.db().Sql(query);
        EXPECT_FALSE(result.err) << query;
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

std::string Page(const testhttp::Response& r) {
    return accounts::WithoutTimes(accounts::Unescape(r.body));
}

namespace {

// The index just past the bracket or brace that closes the one at open.
std::size_t Closing(std::string_view text, std::size_t open) {
    // Brackets and braces share one depth and are not matched by kind. Text that never closes
    // gives its full length.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '[' || text[i] == '{') {
            ++depth;
        } else if ((text[i] == ']' || text[i] == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

}  // namespace

std::string SortedLists(std::string_view printed) {
    std::string out;
    for (std::size_t i = 0; i < printed.size();) {
        // Only lists of records are sorted; the page map's brackets and empty lists are copied.
        if (printed[i] != '[' || i + 1 >= printed.size() || printed[i + 1] != '{') {
            out += printed[i++];
            continue;
        }
        const std::size_t end = Closing(printed, i);
        std::vector<std::string> items;
        // Runs between the outer brackets only. What stands between records is dropped, and a
        // single space is put back when they are joined.
        for (std::size_t at = i + 1; at < end - 1;) {
            if (printed[at] != '{') {
                ++at;
                continue;
            }
            const std::size_t stop = std::min(Closing(printed, at), end - 1);
            // The record's own lists are sorted before the record is compared with its neighbours,
            // so their order cannot affect its place. For "[{B} {A}]" the items are "{B}" and
            // "{A}", and the result is "[{A} {B}]".
            items.push_back("{" + SortedLists(printed.substr(at + 1, stop - at - 2)) + "}");
            at = stop;
        }
        std::sort(items.begin(), items.end());
        out += '[';
        for (std::size_t k = 0; k < items.size(); ++k) {
            out += (k ? " " : "") + items[k];
        }
        out += ']';
        i = end;
    }
    return out;
}

}  // namespace people
