/*
 * Checks how a CSV of addresses becomes rows in address_database, first by calling
 * models::ImportAddresses on a fresh database and then through the web page of a running server.
 * In the direct tests, text goes through FromText into a csv::Reader, the header is read off to
 * guess the mapping, and the report is compared with the table's content. The page tests upload a
 * preview, take the token out of its HTML and post it back with the mapping. kBadBytes and its
 * expected refusals serve both routes, so a changed refusal message has to hold in both.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "csv/csv.h"
#include "import_page.h"
#include "models/address_import.h"
#include "pg/fresh_database.h"
#include "testapp/app_server.h"
#include "testapp/proc.h"
#include "testhttp/client.h"

namespace {

using namespace std::string_literals;

// The text sits behind a shared_ptr so that copies of the returned callable draw from the same
// remaining text. A call hands over at most n bytes and cuts them off the front; once the text is
// used up it returns 0, which marks the end of the input.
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
    // The stored row gives the duplicate check something to meet. It leaves out house_alpha and
    // visited_validated, so Addresses() shows it as "1 Stored St NE|-|false;".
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
        EXPECT_TRUE(*reader.next(header));
        return models::ImportAddresses(pool_, reader, models::GuessMapping(header), mode);
    }

    // In SQL a NULL operand makes the whole || expression NULL, hence the COALESCE on house_alpha.
    // The order by address_id lets one string comparison cover both content and sequence.
    std::string Addresses() {
        std::string out;
        for (const auto& row : db_.Sql("SELECT address || '|' || COALESCE(house_alpha, '-') || '|' || "
                                       "visited_validated FROM address_database ORDER BY address_id")
                                   .rows) {
            out += row[0].value_or("NULL") + ";";
        }
        return out;
    }

    testpg::FreshDatabase db_;
    // Declared after db_ because it is built from db_.conninfo(); members are destroyed in
    // reverse, so the pool goes before the database it connects to.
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
    EXPECT_EQ(report->imported, 2);
    EXPECT_TRUE(report->stored);
    std::vector<std::pair<std::int64_t, std::string>> refused;
    for (const auto& r : report->refused) {
        refused.emplace_back(r.line, r.reason);
    }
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
    EXPECT_EQ(Addresses(), "1 Stored St NE|-|false;2 Good Ave, NW|A|true;8 Multi\nLine Pl|-|false;");
}

TEST_F(Import, QuadrantsAreStoredInLowerCase) {
    auto report =
        Run("9 Fine St NE,Fine,St,NE,9,,-114,51,\n10 Mixed Ave,Mixed,Ave,Sw,10,,-114,51,\n"
            "11 Low Rd,Low,Rd,nw,11,,-114,51,\n",
            models::ImportMode::AllOrNothing);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->imported, 3);
    // The row from SetUp went in by plain SQL and still holds 'NE', so it is left out of the
    // aggregate.
    EXPECT_EQ(db_.Sql("SELECT string_agg(street_quadrant, ',' ORDER BY address_id) FROM address_database "
                      "WHERE address <> '1 Stored St NE'")
                  .rows.at(0)
                  .at(0)
                  .value_or("NULL"),
              "ne,sw,nw");
}

TEST_F(Import, AllOrNothingStoresNothingForOneBadLine) {
    auto report = Run("9 Fine St,Fine,St,NE,9,,-114,51,\n3 Bad Rd SE,Bad,Rd,SE,3,,x,51.2,\n",
                      models::ImportMode::AllOrNothing);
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

// Text the database cannot store refuses its own line only; the mode decides about the rest.
const std::string kBadBytes = std::string("9 Fine St,Fine,St,NE,9,,-114,51,\n") +   // line 2: good
                              "10 Nul\0 St,Nul,St,NE,10,,-114,51,\n"s +             // line 3
                              "11 Bad St,B\xC3(d,St,NE,11,,-114,51,\n" +            // line 4
                              "12 Long St,L\xE0\x80\xAFng,St,NE,12,,-114,51,\n" +   // line 5: overlong
                              "13 Half St,Half,St,NE,13,\xED\xA0\x80,-114,51,\n" +  // line 6: surrogate
                              "14 Café St,Café,St,NE,14,,-114,51,\n";               // line 7: good

const std::vector<std::pair<std::int64_t, std::string>> kBadBytesRefused = {
    {3, "a NUL byte in address"},
    {4, "invalid UTF-8 in street_name"},
    {5, "invalid UTF-8 in street_name"},
    {6, "invalid UTF-8 in house_alpha"},
};

TEST_F(Import, ALineOfBadBytesIsRefusedAloneInEitherMode) {
    struct Case {
        models::ImportMode mode;
        bool stored;
        std::string addresses;
    } cases[] = {
        {models::ImportMode::AllOrNothing, false, "1 Stored St NE|-|false;"},
        {models::ImportMode::GoodLines, true, "1 Stored St NE|-|false;9 Fine St|-|false;14 Café St|-|false;"},
    };
    for (const auto& c : cases) {
        auto report = Run(kBadBytes, c.mode);
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->stored, c.stored);
        EXPECT_EQ(report->lines, 6);
        EXPECT_EQ(report->imported, c.stored ? 2 : 0);
        std::vector<std::pair<std::int64_t, std::string>> refused;
        for (const auto& r : report->refused) {
            refused.emplace_back(r.line, r.reason);
        }
        EXPECT_EQ(refused, kBadBytesRefused);
        EXPECT_EQ(Addresses(), c.addresses);
    }
}

TEST_F(Import, AMappingWithoutARequiredColumnIsRefusedBeforeReading) {
    csv::Reader reader(FromText("street,lat,lng\nMain,51,-114\n"));
    std::vector<std::string> header;
    ASSERT_TRUE(*reader.next(header));
    auto report =
        models::ImportAddresses(pool_, reader, models::GuessMapping(header), models::ImportMode::GoodLines);
    // Here the call itself fails and there is no report: without a column for address no line
    // could be imported, whatever it holds.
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
    // 20 is the length of the searched text up to and including the quote after value=, so the
    // substring starts right at the token and takes its 32 characters.
    const std::string token = preview.body.substr(at + 20, 32);

    std::vector<testhttp::Part> fields = {
        {"step", "import", "", ""}, {"token", token, "", ""}, {"mode", "all", "", ""}};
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
    // fields[1] is the token entry, so the list above has to keep its order.
    fields[1].value = "../../etc/passwd";
    EXPECT_NE(post(fields).body.find("The uploaded file has expired"), std::string::npos);
    EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM address_database"), "1");

    // Volunteers never reach the page.
    EXPECT_EQ(app.Get("/addresses/import", app.Session(admin, 3)).status, 303);
}

// The same bad lines through the page: the report lists them, and the good lines go in when asked.
TEST(ImportPage, BadBytesAreRefusedLinesOnTheReport) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    territory::ImportPage page(app, app.AddUser("admin@example.org", "pw-admin-1", 1));
    const std::string file = kHeader + kBadBytes;

    // "all" goes first because it stores nothing, which leaves both good addresses new for the
    // "good" run. Import previews the file again on each call, so the second run has a token of
    // its own.
    auto all = page.Import(file, "all");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_NE(all.body.find("Nothing was imported: 4 of 6 lines were refused."), std::string::npos)
        << all.body;
    for (const auto& [line, reason] : kBadBytesRefused) {
        EXPECT_NE(all.body.find(fmt::format("Line {}:</span> {}", line, reason)), std::string::npos)
            << reason;
    }
    EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM address_database"), "0");

    auto good = page.Import(file, "good");
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_NE(good.body.find("2 addresses imported from 6 lines; 4 lines refused."), std::string::npos)
        << good.body;
    EXPECT_EQ(app.db().Scalar("SELECT string_agg(address, ';' ORDER BY address_id) FROM address_database"),
              "9 Fine St;14 Café St");
}

// A file far wider or longer than any address list is refused on the upload page while its first line is
// read, so the server never holds its million fields.
TEST(ImportPage, HugeLinesAreRefusedBeforeTheyCostMemory) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    territory::ImportPage page(app, app.AddUser("admin@example.org", "pw-admin-1", 1));
    std::string wide;
    for (int i = 0; i < 1'000'000; ++i) {
        // Names run c0, c1 and so on. Cutting before ",c257" leaves c0 to c256, which is 257
        // columns and one too many; cutting before ",c256" leaves the 256 that are still accepted.
        wide += i == 0 ? "c0" : ",c" + std::to_string(i);
    }
    struct Case {
        std::string name, file, message;
    } cases[] = {
        {"a header of a million columns", wide + "\n", "line 1: more than 256 columns"},
        {"257 columns", wide.substr(0, wide.find(",c257")) + "\n", "line 1: more than 256 columns"},
        {"a line of 8 MB", kHeader + std::string(8 << 20, 'x') + "\n",
         "line 2: the line is longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        const long before = testapp::ResetPeak(app.process().pid());
        auto refused = page.Preview(c.file);
        // VmHWM is the process's peak resident memory in KiB, reset before the upload so that the
        // growth belongs to this request. The limit of 96 << 10 KiB is 96 MiB, against uploads of
        // about 8 MB.
        const long grown = testapp::StatusKiB(app.process().pid(), "VmHWM") - before;
        ASSERT_EQ(refused.status, 200) << c.name;
        EXPECT_NE(refused.body.find(c.message), std::string::npos)
            << c.name << ": " << refused.body.substr(0, 500);
        // The refusal is an ordinary page with status 200; the absent token shows that there is
        // nothing to go on and import.
        EXPECT_EQ(refused.body.find("name=\"token\""), std::string::npos) << c.name;
        // The upload itself is held in memory up to its size; the reading adds little to it.
        EXPECT_LT(grown, 96 << 10) << c.name << ": VmHWM grew by " << grown << " KiB";
    }
    // 256 columns are still a file to map.
    auto widest = page.Preview(wide.substr(0, wide.find(",c256")) + "\n");
    EXPECT_NE(widest.body.find("name=\"token\""), std::string::npos);
}

}  // namespace
