// The parsed-template cache behind Render, shared by every request thread.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tmpl/value.h"
#include "utils/render.h"
#include "web/response.h"

namespace fs = std::filesystem;

namespace {

// Replaces the file whole, so a reader sees the old or the new text, never half of one.
void WriteWhole(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path);
}

// Many threads render while the page is edited: each answer is a whole page of one version or the other.
TEST(RenderCache, ThreadsRenderWhileThePageChanges) {
    std::string dir_pattern = (fs::temp_directory_path() / "render-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_pattern.data()), nullptr);
    const fs::path dir = dir_pattern;
    const fs::path previous = fs::current_path();
    fs::create_directories(dir / "templates");
    std::ofstream(dir / ".env") << "TEMPLATES_URL=templates\n";
    WriteWhole(dir / "templates" / "layout.html",
               R"({{define "layout"}}<p>{{template "body" .}}</p>{{end}})");
    WriteWhole(dir / "templates" / "page.html", R"({{define "body"}}one {{.N}}{{end}})");
    fs::current_path(dir);
    ::unsetenv("TEMPLATES_URL");

    // The first version is in the cache before any edit, so only a reload can show the last one.
    web::ResponseWriter first;
    utils::Render(first, "page.html", tmpl::Map{{"N", 0}});
    ASSERT_EQ(first.body(), "<p>one 0</p>");

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const tmpl::Value data = tmpl::Map{{"N", t}};
            const std::string one = "<p>one " + std::to_string(t) + "</p>";
            const std::string two = "<p>two " + std::to_string(t) + "</p>";
            for (int i = 0; i < 300 || !done; ++i) {
                web::ResponseWriter w;
                utils::Render(w, "page.html", data);
                if (w.status() != 200 || (w.body() != one && w.body() != two)) {
                    ++bad;
                }
            }
        });
    }
    for (int edit = 0; edit < 40; ++edit) {
        WriteWhole(dir / "templates" / "page.html", edit % 2 ? R"({{define "body"}}two {{.N}}{{end}})"
                                                             : R"({{define "body"}}one {{.N}}{{end}})");
        std::this_thread::yield();
    }
    // Replacements within one clock tick may reuse an inode with the same size and time; a time no earlier
    // version had makes the last one certain to differ from whatever the cache holds.
    const fs::path page = dir / "templates" / "page.html";
    fs::last_write_time(page, fs::last_write_time(page) + std::chrono::hours(1));
    done = true;
    for (auto& th : threads) {
        th.join();
    }
    web::ResponseWriter last;
    utils::Render(last, "page.html", tmpl::Map{{"N", 0}});
    fs::current_path(previous);
    fs::remove_all(dir);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(last.body(), "<p>two 0</p>") << "the last edit is what the next request renders";
}

// A directory of templates made the working directory for one test, as the server finds them.
class TemplateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "render-reload-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        previous_ = fs::current_path();
        fs::create_directories(dir_ / "templates");
        std::ofstream(dir_ / ".env") << "TEMPLATES_URL=templates\n";
        fs::current_path(dir_);
        ::unsetenv("TEMPLATES_URL");
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    std::string Render(std::string_view page) {
        web::ResponseWriter w;
        utils::Render(w, page, tmpl::Value());
        return w.body();
    }
    fs::path dir_;
    fs::path previous_;
};

// Each part of a file's identity that can change between two requests, alone: the next request parses the
// file again. An edit that leaves all of them as they were is served from the cache.
TEST_F(TemplateDir, AFileIsParsedAgainWhenItsIdentityChanges) {
    const fs::path layout = dir_ / "templates" / "layout.html";
    const fs::path page = dir_ / "templates" / "reload.html";
    std::ofstream(layout) << R"({{define "layout"}}<p>{{template "body" .}}</p>{{end}})";
    std::ofstream(page) << R"({{define "body"}}one{{end}})";
    ASSERT_EQ(Render("reload.html"), "<p>one</p>");

    enum class Write { InPlace, Replace };
    struct Case {
        const char* name;
        const fs::path& file;
        Write write;
        std::string text;
        std::chrono::seconds later;  // how much later than before the edit the file's time is set; 0 keeps it
        std::string want;
    } cases[] = {
        {"page rewritten in place, same size, later time", page, Write::InPlace,
         R"({{define "body"}}two{{end}})", std::chrono::seconds(10), "<p>two</p>"},
        {"page rewritten in place, other size, same time", page, Write::InPlace,
         R"({{define "body"}}three{{end}})", std::chrono::seconds(0), "<p>three</p>"},
        {"page replaced by another file, same size and time", page, Write::Replace,
         R"({{define "body"}}seven{{end}})", std::chrono::seconds(0), "<p>seven</p>"},
        {"layout rewritten in place, same size, later time", layout, Write::InPlace,
         R"({{define "layout"}}<b>{{template "body" .}}</b>{{end}})", std::chrono::seconds(10),
         "<b>seven</b>"},
        {"page rewritten in place, same size and time", page, Write::InPlace,
         R"({{define "body"}}eight{{end}})", std::chrono::seconds(0), "<b>seven</b>"},
    };
    for (const auto& c : cases) {
        const auto before = fs::last_write_time(c.file);
        if (c.write == Write::InPlace) {
            std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.text;
        } else {
            WriteWhole(c.file, c.text);
        }
        fs::last_write_time(c.file, before + c.later);
        EXPECT_EQ(Render("reload.html"), c.want) << c.name;
    }
}

}  // namespace
