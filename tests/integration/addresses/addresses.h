#pragma once

// Helpers of the address tests: a server whose address page prints its data line by line, and fixtures.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "testapp/app_server.h"

namespace addresses {

// Templates whose address page prints, one per line: "P" and the pagination block, "ids=" and the listed
// address ids, "row=" and the fields of each row, "users=" and the volunteer options, "data=" and the other
// page data.
class ListTemplates {
  public:
    ListTemplates();
    const std::string& path() const { return dir_.path(); }

  private:
    testapp::TempDir dir_;
};

struct ListServer {
    explicit ListServer(testapp::AppOptions options = {});
    ListTemplates templates;
    std::unique_ptr<testapp::AppServer> app;
};

// The lines of an address page that begin with the prefix, the prefix removed.
std::vector<std::string> Lines(const std::string& body, const std::string& prefix);

// Runs SQL on the server's database and fails the test when it fails.
void Sql(testapp::AppServer& app, const std::string& sql);

// The appointments as "user:address:date:time" in key order, for before-and-after comparisons.
std::string Appointments(testapp::AppServer& app);

// Adds an address in the quadrant and returns its id.
std::int64_t AddAddress(testapp::AppServer& app, const std::string& quadrant,
                        const std::string& house_alpha_sql = "NULL");

// Links a volunteer to an admin.
void Link(testapp::AppServer& app, std::int64_t admin, std::int64_t volunteer, bool active = true);

// The UTC calendar day `days` from today, YYYY-MM-DD.
std::string UtcDay(int days);

}  // namespace addresses
