// The parsed-template cache behind Render, shared by every request thread.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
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
        WriteWhole(dir / "templates" / "page.html", edit % 2 ? R"({{define "body"}}one {{.N}}{{end}})"
                                                             : R"({{define "body"}}two {{.N}}{{end}})");
        std::this_thread::yield();
    }
    done = true;
    for (auto& th : threads) {
        th.join();
    }
    fs::current_path(previous);
    fs::remove_all(dir);
    EXPECT_EQ(bad, 0);
}

}  // namespace
