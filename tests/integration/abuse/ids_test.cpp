// Ids and tokens that neither the outbox nor the login makes: a submission id, postal code or comment the
// database cannot store is refused like an over-long id, with nothing stored, and a session token without an
// expiry is refused like an expired one.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "testapp/app_server.h"

namespace {

// Each test gets its own fixture and so its own server, which lets the row counts below start from
// zero.
class Ids : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(app_.error(), ""); }
    testapp::AppServer app_;
};

TEST_F(Ids, SubmissionIdsTheDatabaseCannotStoreAreRefused) {
    const std::int64_t volunteer = app_.AddUser("volunteer@example.org", "pw", 3);
    ASSERT_NE(volunteer, 0);
    const std::string address = app_.db().Scalar(
        "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
        "longitude, latitude) VALUES ('12 Elm St NE', 'Elm', 'St', 'ne', '12', -114.0625, 51.0447) "
        "RETURNING address_id");
    // One poll serves all the cases, and each accepted form adds another response to it.
    const std::string poll = app_.db().Scalar(
        "INSERT INTO poll (user_id, address_id, poll_title, poll_description, is_active) VALUES (" +
        std::to_string(volunteer) + ", " + address +
        ", 'Door-to-Door Poll', 'Questions', true) RETURNING poll_id");
    // `id` is the value under test, and `field` names the form field that receives it.
    struct Case {
        std::string name;
        std::string id;
        int status;
        std::string field = "submission_id";
    };
    // The explicit lengths keep the NUL bytes: "3f2a", NUL and "9c1e" make 9, where a plain C
    // string would stop after 4. The literal after \xff is split because a hex escape would
    // swallow the digits 9c1e as well. Of the malformed sequences, C3 lacks its second byte, C0 AF
    // spells "/" in two bytes, ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000. E9
    // alone is Latin-1's é, which UTF-8 writes as C3 A9.
    const std::vector<Case> cases = {
        {"a NUL byte",
         std::string("3f2a\0"
                     "9c1e",
                     9),
         400},
        {"a byte that is not UTF-8",
         "3f2a\xff"
         "9c1e",
         400},
        {"a sequence cut short", "3f2a\xc3", 400},
        {"an overlong slash", "3f2a\xc0\xaf", 400},
        {"a surrogate", "3f2a\xed\xa0\x80", 400},
        {"past U+10FFFF", "3f2a\xf4\x90\x80\x80", 400},
        {"129 characters", std::string(129, 'a'), 400},
        {"UTF-8 beyond ASCII", "3f2a-\xc3\xa9-\xf0\x9f\x8f\xa0", 303},
        {"a postal code with a NUL byte", std::string("T2E\0", 4), 400, "postal_code"},
        {"a postal code that is not UTF-8", "T2E \xff", 400, "postal_code"},
        {"a comment with a NUL byte", std::string("Call me\0", 8), 400, "question5_thoughts"},
        {"a comment that is not UTF-8", "Caf\xe9", 400, "question5_thoughts"},
        {"a comment beyond ASCII", "Caf\xc3\xa9 \xf0\x9f\x8f\xa0", 303, "question5_thoughts"},
    };
    int stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default id comes from the case's index, found by pointer distance, so `c` has to be
        // a reference into the vector. The last case sends id-12, and no two cases share a default
        // id.
        testhttp::HeaderList form = {{"poll_id", poll},
                                     {"postal_code", "T2E 1A1"},
                                     {"submission_id", "id-" + std::to_string(&c - cases.data())}};
        for (auto& [name, value] : form) {
            if (name == c.field) {
                value = c.id;
            }
        }
        // The base form has no comment field for the loop above to replace, so it is appended.
        if (c.field == "question5_thoughts") {
            form.push_back({c.field, c.id});
        }
        auto r = app_.Post("/poll", form, app_.Session(volunteer, 3));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, "Invalid form\n");
        } else {
            ++stored;
        }
        // Counted after every case, so a refused form that left a row in either table fails under
        // its own name. Two cases are accepted, so both counts end at 2.
        EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM poll_response"), std::to_string(stored));
        EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM poll_submission"), std::to_string(stored));
    }
}

// Each token is sent to /profile, which answers 200 to a valid session and redirects to the
// sign-in page otherwise.
TEST_F(Ids, SessionTokensMustExpire) {
    const std::int64_t admin = app_.AddUser("admin@example.org", "pw", 1);
    ASSERT_NE(admin, 0);
    // A JSON fragment without braces, so that each case can append its own claims before the
    // braces go on at signing.
    const std::string ids = "\"UserID\":" + std::to_string(admin) + ",\"Role\":1";
    // Seconds since the epoch, the unit of exp and iat. A token whose exp is now - 1 is one second
    // past and already refused.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    struct Case {
        std::string name;
        std::string claims;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"as the login signs it",
         ids + ",\"exp\":" + std::to_string(now + 3600) + ",\"iat\":" + std::to_string(now), true},
        {"expired", ids + ",\"exp\":" + std::to_string(now - 1), false},
        {"without exp", ids + ",\"iat\":" + std::to_string(now), false},
        {"with a null exp", ids + ",\"exp\":null", false},
        {"with nothing but the ids", ids, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signed with the server's own secret, so the signature holds for every case and only the
        // claims can decide the answer.
        auto token = auth::sign_hs256(R"({"alg":"HS256","typ":"JWT"})", "{" + c.claims + "}",
                                      app_.options().jwt_secret);
        ASSERT_TRUE(token);
        auto r = app_.Get("/profile", {{"Cookie", "session=" + *token}});
        if (c.signed_in) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            EXPECT_EQ(r.status, 303);
            EXPECT_EQ(r.header("Location"), "/login");
        }
    }
}

}  // namespace
