#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testpg {

// Rows of a fixture query as text; a NULL reads as std::nullopt.
using TextRows = std::vector<std::vector<std::optional<std::string>>>;

struct SqlResult {
    TextRows rows;
    std::optional<std::string> err;
};

// Where the test cluster of scripts/test is, from DOORSTEP_TEST_PG*; err names what is missing.
struct TestServer {
    std::string host, port, user, password, template_db, bin;
    std::optional<std::string> err;
};
TestServer TestServerFromEnv();

// A new database copied from the test template (the schema, no rows) under a unique name, dropped again
// when the object goes. Check error() first: it is set when the database could not be made. Tests never
// connect to the template itself: a session there blocks every copy.
class FreshDatabase {
  public:
    FreshDatabase();
    ~FreshDatabase();
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;

    const std::optional<std::string>& error() const { return error_; }

    const std::string& host() const { return server_.host; }
    const std::string& port() const { return server_.port; }
    const std::string& user() const { return server_.user; }
    const std::string& password() const { return server_.password; }
    const std::string& dbname() const { return dbname_; }
    // A keyword/value connection string for this database.
    std::string conninfo() const;

    // Runs SQL (several statements allowed) in the database; the rows of the last statement come back.
    SqlResult Sql(std::string_view sql) const;
    // The first column of the first row, "" when there is none; for short assertions.
    std::string Scalar(std::string_view sql) const;

  private:
    TestServer server_;
    std::string dbname_;
    std::optional<std::string> error_;
};

// Runs SQL over a connection string with plain libpq, independent of the code under test.
SqlResult RunSql(const std::string& conninfo, std::string_view sql);

// "key='value'" with \ and ' escaped.
std::string ConnValue(std::string_view key, std::string_view value);

}  // namespace testpg
