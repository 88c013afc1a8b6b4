/*
 * Runs CSV address imports against a fresh database and compares both the report and the stored
 * rows with exact expected text. The fixture seeds one address, and its Run helper puts a fixed
 * header before the rows, reads that header off the reader and hands the same reader on for the
 * import. The last test takes the same path over HTTP: a preview post returns a token, and a
 * second post with that token and a column mapping does the import. That order matters, since the
 * token exists only in the preview page.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv/csv.h"
#include "models/address_import.h"
#include "pg/fresh_database.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// The text sits behind a shared_ptr, so copies of the returned function go on from one common
// position instead of starting over. Bytes handed out are erased from the front, and once the text
// is used up the function returns 0.
csv::Source FromText(std::string text) {
    auto rest = std::make_shared<std::string>(std::move(text));
    return [rest](char* dst, std::size_t n) -> base::Result<std::size_t, std::string> {
        const std::size_t got = std::min(n, rest->size());
        std::memcpy(dst, rest->data(), got);
        rest->erase(0, got);
        return got;
    };
}

constexpr const char* kHeader =
    "address,street_name,street_type,street_quadrant,house_number,house_alpha,longitude,latitude,"
    "visited_validated\n";

class Import : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. The seeded row leaves out house_alpha
    // and visited_validated, which is why Addresses prints it as "1 Stored St NE|-|false;".
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        ASSERT_FALSE(
            db_.Sql("INSERT INTO address_database (address, street_name, street_type, street_quadrant, "
                    "house_number, longitude, latitude) VALUES ('1 Stored St NE', 'Stored', 'St', 'NE', "
                    "'1', -114, 51)")
                .err);
    }

    pg::Result<models::ImportReport> Run(const std::string& body, models::ImportMode mode) {
        csv::Reader reader(FromText(std::string(kHeader) + body));
        std::vector<std::string> header;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return one. Reading the header here also leaves the reader at the first data row.
        EXPECT_TRUE(*reader.next(header));
        return models::ImportAddresses(pool_, reader, models::GuessMapping(header), mode);
    }

    // Gives "address|house_alpha|visited_validated;" per row in the order of insertion. COALESCE
    // is needed because joining with a NULL house_alpha would turn the whole line into NULL.
    std::string Addresses() {
        std::string out;
        for (const auto& row : db_.Sql("SELECT address || '|' || COALESCE(house_alpha, '-') || '|' || "
                                       "visited_validated FROM address_database ORDER BY address_id")
                                   .rows) {
            out += row[0].value_or("NULL") + ";";
        }
        return out;
    }

    // Must stay above pool_: members are built in this order, so conninfo() is ready for the pool,
    // and destroyed in reverse, so the pool goes before its database.
    testpg::FreshDatabase db_;
    pg::Pool pool_{db_.conninfo(), 2};
};

const std::string kMixed =
    "\"2 Good Ave, NW\",Good,Ave,NW,2,A,-114.1,51.1,yes\n"   // line 2
    "3 Bad Rd SE,Bad,Rd,SE,3,,west,51.2,\n"                  // line 3: not a number
    " 1 STORED st ne ,Stored,St,NE,1,,-114,51,\n"            // line 4: already stored
    "\"2 good ave, nw\",Good,Ave,NW,2,,-114.1,51.1,\n"       // line 5: twice in the file
    "4 Short St,Short\n"                                     // line 6: too few columns
    "5 Far Way,Far,Way,SW,5,,-114,95,\n"                     // line 7: latitude out of range
    "6 Blank Cr,,Cr,SW,6,,-114,51,\n"                        // line 8: no street name
    "\n"                                                     // a blank line is skipped
    "7 Maybe Blvd,Maybe,Blvd,NE,7,,-114,51,perhaps\n"        // line 10: not yes or no
    "\"8 Multi\nLine Pl\",Multi,Pl,NE,8,,-114.2,51.3,no\n";  // lines 11-12: good

TEST_F(Import, EveryRefusedLineIsReportedWithItsReason) {
    auto report = Run(kMixed, models::ImportMode::GoodLines);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->lines, 9);
    // The 2 imported and 7 refused records add up to these 9.
    EXPECT_EQ(report->imported, 2);
    EXPECT_TRUE(report->stored);
    std::vector<std::pair<std::int64_t, std::string>> refused;
    for (const auto& r : report->refused) {
        refused.emplace_back(r.line, r.reason);
    }
    // Refusals are compared in file order. The range message puts latitude before longitude, the
    // reverse of the column order.
    const std::vector<std::pair<std::int64_t, std::string>> want = {
        {3, "bad number in longitude: \"west\""},
        {4, "duplicate address (already stored)"},
        {5, "duplicate address (also on line 2)"},
        {6, "missing column street_type"},
        {7, "coordinates out of range: 95, -114"},
        {8, "missing street_name"},
        {10, "bad yes/no in visited_validated: \"perhaps\""},
    };
    EXPECT_EQ(refused, want);
    EXPECT_EQ(report->refused_count, 7);
    // The comma and the line break inside quotes are stored as they came. An empty house_alpha
    // shows as "-", so it was stored as NULL and not as an empty string.
    EXPECT_EQ(Addresses(), "1 Stored St NE|-|false;2 Good Ave, NW|A|true;8 Multi\nLine Pl|-|false;");
}

TEST_F(Import, AllOrNothingStoresNothingForOneBadLine) {
    auto report = Run("9 Fine St,Fine,St,NE,9,,-114,51,\n3 Bad Rd SE,Bad,Rd,SE,3,,x,51.2,\n",
                      models::ImportMode::AllOrNothing);
    // A refused file is still a successful call: the refusal is told by stored and refused_count,
    // not by an error.
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(report->stored);
    EXPECT_EQ(report->imported, 0);
    EXPECT_EQ(report->refused_count, 1);
    EXPECT_EQ(Addresses(), "1 Stored St NE|-|false;");

    // A file that breaks off inside quotes stores nothing either, in any mode.
    auto broken = Run("9 Fine St,Fine,St,NE,9,,-114,51,\n\"10 Open,Open", models::ImportMode::GoodLines);
    ASSERT_TRUE(broken) << broken.error().message;
    EXPECT_FALSE(broken->stored);
    ASSERT_EQ(broken->refused.size(), 1u);
    EXPECT_EQ(broken->refused[0].reason, "line 3: a quoted field does not close");
    EXPECT_EQ(Addresses(), "1 Stored St NE|-|false;");
}

TEST_F(Import, AMappingWithoutARequiredColumnIsRefusedBeforeReading) {
    // Builds its own reader because Run would put the complete kHeader in front.
    csv::Reader reader(FromText("street,lat,lng\nMain,51,-114\n"));
    std::vector<std::string> header;
    ASSERT_TRUE(*reader.next(header));
    auto report =
        models::ImportAddresses(pool_, reader, models::GuessMapping(header), models::ImportMode::GoodLines);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, "no file column is chosen for address");
}

// Through the page: upload, preview with the guessed mapping, import; the admin sees the report.
TEST(ImportPage, PreviewThenImport) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    const std::int64_t admin = app.AddUser("admin@example.org", "pw-admin-1", 1);
    const auto session = app.Session(admin, 1);
    const std::string boundary = "xYzBoundary";
    auto post = [&](const std::vector<testhttp::Part>& parts) {
        // Copied on each call, so that the Content-Type of one post doesn't pile up on the next.
        auto headers = session;
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        return testhttp::request(app.port(), "POST", "/addresses/import", headers,
                                 testhttp::multipart_body(boundary, parts));
    };

    auto preview = post(
        {{"step", "preview", "", ""},
         {"file", std::string(kHeader) + "9 Fine St,Fine,St,NE,9,,-114,51,\n", "doors.csv", "text/csv"}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_NE(preview.body.find("9 Fine St"), std::string::npos);
    const auto at = preview.body.find("name=\"token\" value=\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text name="token" value=" is 20 characters long, so the token starts at + 20;
    // it is read as 32 characters.
    const std::string token = preview.body.substr(at + 20, 32);

    std::vector<testhttp::Part> fields = {
        {"step", "import", "", ""}, {"token", token, "", ""}, {"mode", "all", "", ""}};
    // Sends each column's own index as its place in the file, which relies on kHeader listing the
    // columns in the order of kImportColumns.
    for (std::size_t c = 0; c < models::kImportColumnCount; ++c) {
        fields.push_back({"map_" + std::string(models::kImportColumns[c]), std::to_string(c), "", ""});
    }
    auto imported = post(fields);
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_NE(imported.body.find("1 addresses imported from 1 lines"), std::string::npos) << imported.body;
    EXPECT_EQ(app.db().Scalar("SELECT address FROM address_database"), "9 Fine St");

    // The stored file went with the import; a made-up token names nothing.
    auto again = post(fields);
    EXPECT_NE(again.body.find("The uploaded file has expired"), std::string::npos);
    // fields[1] is the token part, so the order of the parts above matters here.
    fields[1].value = "../../etc/passwd";
    EXPECT_NE(post(fields).body.find("The uploaded file has expired"), std::string::npos);
    EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM address_database"), "1");

    // Volunteers never reach the page.
    EXPECT_EQ(app.Get("/addresses/import", app.Session(admin, 3)).status, 303);
}

}  // namespace
