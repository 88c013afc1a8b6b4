#pragma once

// Helpers shared by the field tests: a probe server that prints the page data of the field pages, fixture
// rows, and the server's standard output as it grows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "accounts.h"
#include "testapp/app_server.h"

namespace field {

// A server whose templates print the page data (see accounts::ProbeTemplates), for the field pages too.
class Probe {
  public:
    explicit Probe(testapp::AppOptions options = {});
    testapp::AppServer& app() { return *probe_.app; }
    // The printed page data, entities undone.
    static std::string Page(const testhttp::Response& r) { return accounts::Unescape(r.body); }

  private:
    accounts::ProbeServer probe_;
};

// A test suite sharing one probe server; Suite names the suite, so each has its own.
template <class Suite>
class ProbeSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { probe_ = new Probe(); }
    static void TearDownTestSuite() {
        delete probe_;
        probe_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(app().error(), ""); }
    static testapp::AppServer& app() { return probe_->app(); }

    inline static Probe* probe_ = nullptr;
};

// Fixture rows; each returns the new row's key.
std::int64_t AddAddress(testapp::AppServer& app, const std::string& address = "12 Elm St NE");
// date is SQL, e.g. "'2025-06-02'" or "CURRENT_DATE - 3".
std::int64_t AddAppointment(testapp::AppServer& app, std::int64_t user, std::int64_t address,
                            const std::string& date = "'2025-01-15'", const std::string& time = "'10:30'");
std::int64_t AddPoll(testapp::AppServer& app, std::int64_t user, std::int64_t address);
std::int64_t AddResponse(testapp::AppServer& app, std::int64_t poll, std::int64_t lawn = 0,
                         std::int64_t banner = 0);

// The text between "Key:{" and its closing brace in printed page data ("" when absent).
std::string Record(std::string_view page, std::string_view key);

// What the server printed on standard output from a mark on.
class Stdout {
  public:
    explicit Stdout(testapp::AppServer& app) : app_(app), mark_(app.process().Stdout().size()) {}
    std::string Since() const { return app_.process().Stdout().substr(mark_); }

  private:
    testapp::AppServer& app_;
    std::size_t mark_;
};

}  // namespace field
