// The project's template functions and page-data helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/pages.h"
#include "handlers/page_data.h"
#include "tmpl/set.h"
#include "utils/render.h"

namespace {

// Both ends are included, so Seq(2, 8) holds seven values; a to below from gives an empty list.
std::vector<std::int64_t> Seq(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i <= to - from; ++i) {
        out.push_back(from + i);
    }
    return out;
}

TEST(PageRange, WindowTable) {
    struct Case {
        std::int64_t current, total;
        std::vector<std::int64_t> want;
    };
    // The window is at most seven pages, with three on either side of the current one where there
    // is room: page 5 of 10 gives 2 to 8. Near an end it slides instead of shrinking, so page 3
    // gives 1 to 7 and page 8 gives 4 to 10. A current page outside the range, such as 0 or 12 of
    // 10, gets the window at the nearer end, and a total of 0 gives no pages.
    const std::vector<Case> cases = {
        {1, 10, Seq(1, 7)},  {3, 10, Seq(1, 7)},  {4, 10, Seq(1, 7)},   {5, 10, Seq(2, 8)},
        {7, 10, Seq(4, 10)}, {8, 10, Seq(4, 10)}, {10, 10, Seq(4, 10)}, {12, 10, Seq(4, 10)},
        {2, 3, Seq(1, 3)},   {4, 5, Seq(1, 5)},   {1, 1, Seq(1, 1)},    {1, 0, {}},
        {0, 0, {}},          {0, 10, Seq(1, 7)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::pageRange(c.current, c.total), c.want) << c.current << " of " << c.total;
    }
}

// Renders one template text with the project's functions.
std::pair<std::string, std::string> Exec(const std::string& text, const tmpl::Value& data = {}) {
    // A new set for each call means no template text carries over from an earlier one.
    tmpl::Set set;
    set.add_funcs(utils::templateFuncs());
    // The result tests true on success, so the negated branch is the failure. The pair then has an
    // empty first and the message second.
    if (auto err = set.parse("t", text); !err) {
        return {"", err.error().message};
    }
    std::string out;
    // Output written before an execution error is dropped, so a caller never mistakes half a page
    // for a result.
    if (auto err = set.execute("t", data, out); !err) {
        return {"", err.error().message};
    }
    return {out, ""};
}

TEST(TemplateFuncs, ArithmeticEqualityAndWindow) {
    tmpl::Map data;
    data.set("Role", std::int64_t{1});
    data.set("List", tmpl::Value(std::vector<std::int64_t>{1, 2}));
    // Count and NoCount are the two states of an optional number: add uses the 5 inside the first,
    // giving 6, and fails on the absent one.
    data.set("Count", tmpl::Value::optional(std::int64_t{5}));
    data.set("NoCount", tmpl::Value::absent());
    struct Case {
        std::string text, out;
        bool fails = false;
    };
    // Addition wraps around at 64 bits, so the largest value plus 1 gives the smallest. Equality
    // does not convert between types: 1 differs from both "1" and 1.0, while two missing keys are
    // equal. Comparing lists, or passing eq a third argument, is an error and not false.
    const std::vector<Case> cases = {
        {"{{add 2 3}} {{sub 2 3}}", "5 -1"},
        {"{{add 9223372036854775807 1}}", "-9223372036854775808"},
        {"{{eq .Role 1}}", "true"},
        {R"({{eq .Role "1"}})", "false"},
        {"{{eq .Missing .Other}}", "true"},
        {"{{eq 1 1.0}}", "false"},
        {"{{range pageRange 5 10}}{{.}},{{end}}", "2,3,4,5,6,7,8,"},
        {"{{add .Count 1}}", "6"},
        {"{{add .NoCount 1}}", "", true},
        {"{{eq .List .List}}", "", true},
        {"{{eq 1 1 1}}", "", true},
        {R"({{add 1 "2"}})", "", true},
    };
    for (const auto& c : cases) {
        auto [out, err] = Exec(c.text, data);
        if (c.fails) {
            // Only the presence of a message is checked, so its wording may change without
            // breaking the table.
            EXPECT_NE(err, "") << c.text << " gave " << out;
        } else {
            EXPECT_EQ(err, "") << c.text;
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
}

// The asset build's manifest in a working directory of the test's own: absent, listing, edited, broken.
TEST(TemplateFuncs, AssetFollowsTheManifest) {
    // The working directory belongs to the whole process and the manifest path is relative to it,
    // so the old one is kept to be restored at the end.
    const std::filesystem::path before = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "utils-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::filesystem::current_path(dir);
    std::filesystem::create_directories("static/dist");
    // Written beside and renamed into place, as the build does, so each version is a new file.
    auto manifest = [](const std::string& text) {
        std::ofstream("static/dist/manifest.tmp", std::ios::binary) << text;
        std::filesystem::rename("static/dist/manifest.tmp", "static/dist/manifest.json");
    };
    // The two assets let one be listed while the other is not, which shows that the fallback is
    // decided per name.
    const std::string page = R"({{asset "css/app.css"}} {{asset "js/new.js"}})";
    // Without a manifest each name is served under /static/ unchanged; a listed name gets the
    // manifest's value under /static/dist/.
    EXPECT_EQ(Exec(page).first, "/static/css/app.css /static/js/new.js");
    manifest(R"({"css/app.css": "css/app.0123456789abcdef.css"})");
    EXPECT_EQ(Exec(page).first, "/static/dist/css/app.0123456789abcdef.css /static/js/new.js");
    manifest(R"({"css/app.css": "css/app.fedcba9876543210.css", "js/new.js": "js/new.1111111111111111.js"})");
    EXPECT_EQ(Exec(page).first,
              "/static/dist/css/app.fedcba9876543210.css /static/dist/js/new.1111111111111111.js");
    // A manifest that cannot be parsed counts as none: both names fall back, and the listing read
    // just before is not kept.
    manifest("{not json");
    EXPECT_EQ(Exec(page).first, "/static/css/app.css /static/js/new.js");
    std::filesystem::remove("static/dist/manifest.json");
    EXPECT_EQ(Exec(page).first, "/static/css/app.css /static/js/new.js");
    // A wrong argument type or count is an execution error, unlike an unlisted name, which still
    // gives an address.
    EXPECT_NE(Exec("{{asset 1}}").second, "");
    EXPECT_NE(Exec(R"({{asset "a" "b"}})").second, "");
    // Leave the directory before deleting it, or the process would be left in a removed directory
    // and later current_path calls would fail.
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);
}

TEST(JoinPath, CleansLexically) {
    // The results follow from the text alone. A name's leading slash does not escape a non-empty
    // directory, but survives when the directory is empty. In "templates/" plus "./a//b/../c.html"
    // the dot and the doubled slash vanish and b/.. cancels, leaving templates/a/c.html. A leading
    // .. stays in a relative path, while at the root it is dropped.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"templates", "layout.html", "templates/layout.html"},
        {"", "layout.html", "layout.html"},
        {"templates", "/appointment.html", "templates/appointment.html"},
        {"", "/appointment.html", "/appointment.html"},
        {"templates/", "./a//b/../c.html", "templates/a/c.html"},
        {"../t", "x.html", "../t/x.html"},
        {"/", "../x.html", "/x.html"},
    };
    for (const auto& [dir, name, want] : cases) {
        EXPECT_EQ(utils::JoinPath(dir, name), want) << dir << " + " << name;
    }
}

TEST(NavFlags, BothRules) {
    struct Case {
        std::int64_t role;
        bool app_admin, app_volunteer, handlers_admin, handlers_volunteer;
    };
    // The two builders disagree on role 2: the handlers' page shows it the volunteer navigation
    // and the app's page does not. Role 1 gets only the admin navigation in both, and role 5 gets
    // neither.
    for (const auto& c : std::vector<Case>{{1, true, false, true, false},
                                           {2, false, false, false, true},
                                           {3, false, true, false, true},
                                           {5, false, false, false, false}}) {
        const tmpl::Map a = app::createTemplateData("My Schedule", "schedual", c.role, true, {});
        const tmpl::Map h = handlers::PostsPageData("Posts", "posts", c.role, "");
        // find gives a pointer that is null for a missing key, so these lines rely on both
        // builders setting both flags for every role, false included.
        EXPECT_EQ(a.find("ShowAdminNav")->as_bool(), c.app_admin) << c.role;
        EXPECT_EQ(a.find("ShowVolunteerNav")->as_bool(), c.app_volunteer) << c.role;
        EXPECT_EQ(h.find("ShowAdminNav")->as_bool(), c.handlers_admin) << c.role;
        EXPECT_EQ(h.find("ShowVolunteerNav")->as_bool(), c.handlers_volunteer) << c.role;
    }
}

// Each kind of page: its layout keys in order and, for roles 1 to 3, which navigation it asks for ("-" where
// the page has no such key).
TEST(PageBuilders, EachKindOfPageKeysAndNavigationByRole) {
    struct Case {
        const char* kind;
        // Takes the role so that all builders fit one table; those that ignore it must give the
        // same letter three times.
        std::function<tmpl::Map(std::int64_t)> build;
        std::vector<std::string> keys;
        std::string adminNav, volunteerNav;  // one letter per role 1, 2, 3: y, n or -
    };
    // Shared by the member and posts pages, which must have the same keys in the same order.
    const std::vector<std::string> signedIn{"Title",    "IsAuthenticated", "ShowAdminNav", "ShowVolunteerNav",
                                            "UserName", "ActiveSection"};
    // "ynn" with "nyy" reads: role 1 sees the admin navigation, roles 2 and 3 the volunteer one.
    // The schedule page has "nny", so role 2 sees neither there. The admin and poll pages have no
    // volunteer key at all, hence "---".
    const std::vector<Case> cases{
        {"signed out",
         [](std::int64_t) { return handlers::SignedOutPageData("Register"); },
         {"Title", "IsAuthenticated"},
         "---",
         "---"},
        {"admin",
         [](std::int64_t) { return handlers::AdminPageData("Results", "results", "Ada"); },
         {"Title", "IsAuthenticated", "ShowAdminNav", "UserName", "ActiveSection"},
         "yyy",
         "---"},
        {"admin with role",
         [](std::int64_t role) {
             return handlers::AdminPageData("Admin Dashboard", "dashboard", "Ada", tmpl::Value(role));
         },
         {"Title", "IsAuthenticated", "Role", "ShowAdminNav", "UserName", "ActiveSection"},
         "yyy",
         "---"},
        {"member",
         [](std::int64_t role) { return handlers::MemberPageData("My Profile", "profile", role, "Ada"); },
         signedIn, "ynn", "nyy"},
        {"posts", [](std::int64_t role) { return handlers::PostsPageData("Posts", "posts", role, "Ada"); },
         signedIn, "ynn", "nyy"},
        {"poll form",
         [](std::int64_t) { return handlers::PollPageData("Poll Questions", "appointments", "Ada"); },
         {"Title", "IsAuthenticated", "ShowAdminNav", "UserName", "ActiveSection"},
         "yyy",
         "---"},
        {"schedule",
         [](std::int64_t role) { return handlers::SchedulePageData("My Schedule", "schedual", role, true); },
         {"Title", "IsAuthenticated", "Role", "ShowAdminNav", "ShowVolunteerNav", "ActiveSection"},
         "ynn",
         "nny"},
    };
    // Keeps a missing key apart from a false one, which a plain boolean could not do.
    const auto flag = [](const tmpl::Map& data, const char* key) {
        const tmpl::Value* v = data.find(key);
        return v == nullptr ? '-' : (v->as_bool() ? 'y' : 'n');
    };
    for (const Case& c : cases) {
        std::string adminNav, volunteerNav;
        // The keys are compared for each role, so a builder may change a flag's value by role but
        // must not drop or move its key.
        for (std::int64_t role = 1; role <= 3; ++role) {
            const tmpl::Map data = c.build(role);
            std::vector<std::string> keys;
            for (std::size_t i = 0; i < data.size(); ++i) {
                keys.push_back(data.key_at(i));
            }
            EXPECT_EQ(keys, c.keys) << c.kind;
            adminNav += flag(data, "ShowAdminNav");
            volunteerNav += flag(data, "ShowVolunteerNav");
        }
        EXPECT_EQ(adminNav, c.adminNav) << c.kind;
        EXPECT_EQ(volunteerNav, c.volunteerNav) << c.kind;
    }
}

// An addition with an existing key overwrites the value and keeps its place, so Title stays first;
// a new key such as Extra goes to the end, after the builder's own.
TEST(CreateTemplateData, KeysInOrderWithAdditionsCopiedOver) {
    tmpl::Map extra;
    extra.set("Title", "Replaced");
    extra.set("Extra", std::int64_t{7});
    tmpl::Map data = app::createTemplateData("My Schedule", "schedual", 2, true, extra);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < data.size(); ++i) {
        keys.push_back(data.key_at(i));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Title", "IsAuthenticated", "Role", "ShowAdminNav",
                                              "ShowVolunteerNav", "ActiveSection", "Extra"}));
    EXPECT_EQ(data.find("Title")->as_string(), "Replaced");
    EXPECT_FALSE(data.find("ShowAdminNav")->as_bool());
    EXPECT_FALSE(data.find("ShowVolunteerNav")->as_bool());
}

}  // namespace
