#pragma once

// Fixtures shared by the people tests: a probe server that knows the people pages, users and links written
// straight into its database, and a dump of the tables these pages change.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "accounts.h"

namespace people {

// The accounts probe (layout prints the page data) with empty page files for the people pages too.
std::unique_ptr<accounts::ProbeServer> MakeProbe(testapp::AppOptions options = {});

// Inserts a user without a usable password (these tests never sign in through the form); returns the id.
std::int64_t AddPerson(testapp::AppServer& app, const std::string& first, const std::string& last,
                       std::int64_t role);

// Links the user to the admin in admin_volunteers.
void Link(testapp::AppServer& app, std::int64_t admin, std::int64_t user, bool active = true);

// Adds a team row and returns its team_id.
std::int64_t AddMembership(testapp::AppServer& app, std::int64_t lead, std::int64_t volunteer);

// Runs fixture SQL and fails the test when it fails.
void Sql(testapp::AppServer& app, const std::string& sql);

// users, admin_volunteers and team as text, rows in key order, for "nothing changed" checks.
std::string Tables(testapp::AppServer& app);

// The probe page of an answer, HTML escapes undone and timestamps replaced by "T".
std::string Page(const testhttp::Response& r);

// The text with the records of every printed list of records sorted, innermost lists first, for pages whose
// lists come in the database's order. Names must not hold braces or brackets.
std::string SortedLists(std::string_view printed);

}  // namespace people
