// The accounts pages through the project's own templates: they render, and what users typed stays text.

#include <gtest/gtest.h>

#include "testapp/app_server.h"

namespace {

// The first text is markup for element content. The second starts with a quote and '>' to close an
// attribute value and its tag, for fields printed inside an attribute.
const std::string kScript = "<script>alert(1)</script>";
const std::string kBreakout = "\"><img src=x onerror=alert(1)>";

bool Contains(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
}

TEST(AccountPages, RenderWithTheRealTemplates) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");

    auto form = app.Get("/register");
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_EQ(form.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(form.body, R"(action="/register")")) << form.body;

    struct Failed {
        testhttp::HeaderList fields;
        std::string message;
    };
    // The first row leaves fields out and stops at the check for required fields. The second fills
    // them all in, so it gets as far as the role.
    const std::vector<Failed> failures = {
        {{{"first_name", kScript}}, "All fields are required"},
        {{{"first_name", kScript},
          {"last_name", "L"},
          {"email", "e@example.org"},
          {"password", "p"},
          {"role", kBreakout}},
         "Invalid role"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        auto r = app.Post("/register", f.fields);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(Contains(r.body, f.message)) << r.body;
        // Both texts contain "alert(1)", and HTML escaping leaves those characters alone, so this
        // finds submitted text whether escaped or not.
        EXPECT_FALSE(Contains(r.body, "alert(1)")) << "submitted text came back into the page";
    }

    struct Viewer {
        std::int64_t role;
        bool admin_nav;
    };
    for (const Viewer v : {Viewer{1, true}, Viewer{2, false}, Viewer{3, false}}) {
        SCOPED_TRACE(v.role);
        const std::int64_t user =
            app.AddUser("pages" + std::to_string(v.role) + "@example.org", "pw", v.role, "Pat");
        ASSERT_NE(user, 0);
        // Markup in every field the page shows, stored the way the profile update stores it.
        auto stored = app.Post("/profile/update",
                               {{"first_name", kScript}, {"last_name", kBreakout}, {"phone", kBreakout}},
                               app.Session(user, v.role));
        // The page checks below mean something only if the markup was stored, so a failed update
        // ends the test here.
        ASSERT_EQ(stored.header("Location"), "/profile?success=1");

        auto page = app.Get("/profile", app.Session(user, v.role));
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        // Searches for the tag together with "alert", because the page may have script elements of
        // its own.
        EXPECT_FALSE(Contains(page.body, "<script>alert")) << page.body;
        EXPECT_FALSE(Contains(page.body, "<img src=x")) << page.body;
        EXPECT_TRUE(Contains(page.body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << page.body;
        // Comparing the two truth values checks that the link is there for role 1 and absent for
        // roles 2 and 3.
        EXPECT_EQ(Contains(page.body, R"(aria-label="Admin")"), v.admin_nav);
    }
}

}  // namespace
