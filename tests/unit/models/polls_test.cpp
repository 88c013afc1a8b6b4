// The poll statements on a fresh database: which step a failed poll row names, and an answer's claim that
// lives exactly as long as the answer it stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/polls.h"
#include "pg/fresh_database.h"

namespace {

class PollModels : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        ASSERT_FALSE(db_.Sql(R"(
            INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id)
            VALUES (1, 'Val', 'Volunteer', 'val@example.com', '556', 'y', 3);
            INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant,
                                          house_number, longitude, latitude)
            VALUES (7, '7 Main St NE', 'Main', 'St', 'NE', '7', -114, 51);)")
                         .err);
    }

    std::string Count(const std::string& sql) const { return db_.Scalar(sql); }

    testpg::FreshDatabase db_;
    pg::Pool pool_{db_.conninfo(), 2};
};

TEST_F(PollModels, EnsurePollMakesOneRowAndNamesTheFailedStep) {
    auto made = models::EnsurePoll(pool_, "7", 1);
    ASSERT_TRUE(made) << made.error().error.message;
    auto found = models::EnsurePoll(pool_, "7", 1);
    ASSERT_TRUE(found) << found.error().error.message;
    EXPECT_EQ(*found, *made);

    struct Case {
        std::string addressID;
        std::int64_t holder;
        models::PollStep step;
    };
    const std::vector<Case> cases = {
        {"seven", 1, models::PollStep::Lookup},   // the lock's key is no number
        {"7", 987654, models::PollStep::Create},  // no such user for the new row
    };
    for (const Case& c : cases) {
        auto failed = models::EnsurePoll(pool_, c.addressID, c.holder);
        ASSERT_FALSE(failed) << c.addressID;
        EXPECT_EQ(failed.error().step, c.step) << c.addressID << ": " << failed.error().error.message;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM poll"), "1");
}

TEST_F(PollModels, AClaimIsKeptOnlyWithTheAnswerItStandsFor) {
    auto poll = models::EnsurePoll(pool_, "7", 1);
    ASSERT_TRUE(poll) << poll.error().error.message;
    const std::string pollID = std::to_string(*poll);

    struct Case {
        std::string pollID;
        std::string submission;
        bool stored;
        int responses;  // after the send
    };
    const std::vector<Case> cases = {
        {pollID, "first", true, 1},   {pollID, "first", true, 1},  // a resend stores nothing
        {"987654", "lost", false, 1},                              // the answer fails: its claim goes with it
        {pollID, "lost", true, 2},                                 // so the resend is stored
        {pollID, "", true, 3},                                     // without an id every send is stored
        {pollID, "", true, 4},
    };
    for (const Case& c : cases) {
        models::PollAnswer answer;
        answer.pollID = c.pollID;
        answer.postalCode = "T2P 1J9";
        answer.votedBefore = true;
        answer.lawnSigns = 2;
        auto stored = models::StoreResponse(pool_, answer, c.submission);
        const std::string label = c.pollID + "/" + c.submission;
        EXPECT_EQ(stored.ok(), c.stored) << label;
        EXPECT_EQ(Count("SELECT count(*) FROM poll_response"), std::to_string(c.responses)) << label;
        if (!c.submission.empty()) {
            EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM poll_submission s JOIN poll_response r ON "
                                        "r.poll_response_id = s.response_id WHERE s.submission_id = '{}'",
                                        c.submission)),
                      c.stored ? "1" : "0")
                << label;
        }
    }
    EXPECT_EQ(Count("SELECT count(*) FROM poll_submission"), "2");
}

}  // namespace
