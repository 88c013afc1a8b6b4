// Page rendering through the real server: the root page, the schedule page, and how template faults answer.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testapp/app_server.h"

namespace {

using namespace std::chrono_literals;

// A template directory whose pages print their whole page data, so answers show exactly what a handler built.
void WriteProbeTemplates(const testapp::TempDir& dir) {
    // The layout prints its data with %v and never calls a content template, so the page files can
    // be empty. They must still exist, because a missing page file is a parsing error.
    dir.Write("layout.html", R"({{define "layout"}}{{printf "%v" .}}{{end}})");
    for (const char* page : {"dashboard/dashboard.html", "Schedual/schedual.html"}) {
        dir.Write(page, "");
    }
}

// One server and one probe directory serve all tests of this fixture. The templates are written
// before the server starts and stay unchanged, so the tests do not depend on their order.
class ProbePages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        templates_ = new testapp::TempDir();
        WriteProbeTemplates(*templates_);
        testapp::AppOptions options;
        options.templates = templates_->path();
        app_ = new testapp::AppServer(options);
    }
    static void TearDownTestSuite() {
        // The server goes first, as it reads its pages from the directory deleted next.
        delete app_;
        delete templates_;
    }
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }

    static testapp::TempDir* templates_;
    static testapp::AppServer* app_;
};
testapp::TempDir* ProbePages::templates_ = nullptr;
testapp::AppServer* ProbePages::app_ = nullptr;

TEST_F(ProbePages, EveryUnclaimedPathIsTheRootPage) {
    // Go-style map printing sorts the keys, so the expected text lists them alphabetically. The
    // match is on the whole body: an extra or missing key in the page data fails the test.
    const std::string root = "map[ActiveSection:dashboard IsAuthenticated:false Title:Admin Dashboard]";
    struct Case {
        std::string method, target;
        testhttp::HeaderList headers;
    };
    // Neither the method nor a known prefix matters: /profile/ with its trailing slash and
    // /login/x both fall through to the root page with status 200, not 404.
    const std::vector<Case> cases = {
        {"GET", "/", {}},
        {"GET", "/no/such/page", {}},
        {"POST", "/", {}},
        {"GET", "/profile/", {}},
        {"GET", "/volunteer/addresses", {}},
        {"GET", "/login/x", {}},
        {"DELETE", "/favicon.ico", {}},
        // A signed-in admin still sees the visitors' root page.
        {"GET", "/", app_->Session(1, 1)},
    };
    for (const auto& c : cases) {
        auto res = testhttp::request(app_->port(), c.method, c.target, c.headers);
        EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
        EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(res.body, root) << c.method << " " << c.target;
    }
}

TEST_F(ProbePages, SchedulePageFlagsFollowTheTokenRole) {
    // Role 2 gets neither navigation flag and role 3 only the volunteer one. Role 1 is checked
    // separately below, because it gets a redirect and no page.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {2,
         "map[ActiveSection:schedual IsAuthenticated:true Role:2 ShowAdminNav:false ShowVolunteerNav:false "
         "Title:My Schedule]"},
        {3,
         "map[ActiveSection:schedual IsAuthenticated:true Role:3 ShowAdminNav:false ShowVolunteerNav:true "
         "Title:My Schedule]"},
    };
    for (const auto& [role, want] : cases) {
        // The user ids are 42 and 43, which this fixture never adds to the database. The expected
        // role and flags therefore have to come from the session.
        auto res = app_->Get("/schedual", app_->Session(40 + role, role));
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, want) << "role " << role;
    }
    auto admin = app_->Get("/schedual", app_->Session(41, 1));
    EXPECT_EQ(admin.status, 303);
    EXPECT_EQ(admin.header("Location"), "/");
}

// Each case is a template directory in some broken or changed state and the answer it must give.
TEST(RenderFaults, AnswersAndReloads) {
    // Declared before the server so that it is destroyed after it. The directory is still empty
    // when the server starts, which must not be a start error; the steps below build on each
    // other's files.
    testapp::TempDir templates;
    testapp::AppOptions options;
    options.templates = templates.path();
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");

    // Requests the root page and checks what the error answers have in common: plain text,
    // nosniff, the given prefix and a final newline. It returns the body so that a step can check
    // more, and the step name marks which stage failed.
    auto expect_error = [&](int status, const std::string& body_start, const std::string& step) {
        auto res = app.Get("/");
        EXPECT_EQ(res.status, status) << step;
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << step;
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << step;
        EXPECT_EQ(res.body.rfind(body_start, 0), 0u) << step << ": " << res.body;
        EXPECT_EQ(res.body.back(), '\n') << step;
        return res.body;
    };

    templates.Write("layout.html", R"({{define "layout"}}<main>{{template "content" .}}</main>{{end}})");
    EXPECT_EQ(expect_error(500, "Template parsing error: ", "no page file"),
              "Template parsing error: open templates/dashboard/dashboard.html: no such file or directory\n");

    // Adding the missing page is enough for the next request to succeed: the same server keeps
    // running, so templates have to be read again after a change.
    templates.Write("dashboard/dashboard.html", R"({{define "content"}}<h1>{{.Title}}</h1>{{end}})");
    auto ok = app.Get("/");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(ok.body, "<main><h1>Admin Dashboard</h1></main>");

    // A fault halfway through the page: nothing of what came before it is sent.
    templates.Write("dashboard/dashboard.html",
                    R"({{define "content"}}<h1>Partial output</h1>{{index .Title 99}}{{end}})");
    // The title "Admin Dashboard" has 15 characters, so index 99 is out of range. That shows only
    // during execution, after the heading has been rendered, so the output must be held back until
    // the whole page succeeds.
    auto halfway = expect_error(500, "Template execution error: ", "fails halfway");
    EXPECT_EQ(halfway.find("Partial output"), std::string::npos);

    // Neither the if nor the define is closed, so this fails while parsing, before any data is
    // looked at.
    templates.Write("dashboard/dashboard.html", R"({{define "content"}}{{if .Title}}unclosed)");
    expect_error(500, "Template parsing error: ", "page does not parse");

    templates.Write("dashboard/dashboard.html", R"({{define "content"}}edited{{end}})");
    // Both files parse, but nothing defines "layout" any more. The fault therefore appears as an
    // execution error and not a parsing error.
    templates.Write("layout.html", R"({{define "shell"}}{{template "content" .}}{{end}})");
    expect_error(500, "Template execution error: ", "no layout template");

    templates.Write("layout.html", R"({{define "layout"}}[{{template "content" .}}]{{end}})");
    // The brackets come from the new layout and the word from the page written one step earlier,
    // so this answer shows that both edits were picked up.
    EXPECT_EQ(app.Get("/").body, "[edited]");

    // The previous request rendered this layout successfully. An error now shows that a removed
    // file is noticed and no earlier copy is served in its place.
    std::filesystem::remove(templates / "layout.html");
    expect_error(500, "Template parsing error: open templates/layout.html", "layout removed");
}

TEST(RenderFaults, WithoutTemplateDirectoryTheWorkingDirectoryIsUsed) {
    testapp::AppOptions options;
    // With the setting empty, the server has to find layout.html and the dashboard page directly
    // in its working directory, where they are written below.
    options.dotenv["TEMPLATES_URL"] = "";
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    app.workdir().Write("layout.html", R"({{define "layout"}}cwd {{.Title}}{{end}})");
    // Left empty because the layout above prints the title itself and calls no content template;
    // the file only has to be there.
    app.workdir().Write("dashboard/dashboard.html", "");
    auto res = app.Get("/");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "cwd Admin Dashboard");
}

// The shipped templates: the sign-in page for a visitor, the schedule page for a volunteer, both whole pages.
TEST(ShippedTemplates, SignInAndSchedulePagesRender) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    const std::int64_t volunteer = app.AddUser("vera@example.org", "pw", 3, "Vera");
    auto root = app.Get("/");
    EXPECT_EQ(root.status, 200);
    // These strings are what a visitor needs to sign in: the form's target, its two fields and the
    // link to registration. Only fragments are matched, so other markup can change freely.
    EXPECT_NE(root.body.find(R"(action="/login")"), std::string::npos);
    EXPECT_NE(root.body.find(R"(name="email")"), std::string::npos);
    EXPECT_NE(root.body.find(R"(name="password")"), std::string::npos);
    EXPECT_NE(root.body.find(R"(href="/register")"), std::string::npos);
    auto schedule = app.Get("/schedual", app.Session(volunteer, 3));
    EXPECT_EQ(schedule.status, 200) << schedule.body;
    // The closing tag comes at the end of the page, so finding it shows that rendering got through
    // the whole template.
    EXPECT_NE(schedule.body.find("</html>"), std::string::npos);
}

}  // namespace
