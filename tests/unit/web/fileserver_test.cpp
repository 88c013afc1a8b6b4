/*
 * Serves a temporary directory over HTTP and checks what a client can and cannot fetch from it.
 * The fixture builds the tree anew for each test that uses it and deletes it afterwards; mounted()
 * joins StripPrefix and FileServer into the handler under test, which runs behind a ServeMux or
 * directly in a TestServer. The last test leaves the disk aside and watches what StripPrefix hands
 * to the handler inside it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/fileserver.h"
#include "web/mux.h"

namespace fs = std::filesystem;

namespace {

// A directory "public" to serve, with a file beside it that must stay out of reach.
class FileServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "web-files-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in tmpl itself, so base_ can be taken from tmpl only after
        // the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        root_ = base_ / "public";
        fs::create_directories(root_ / "sub");
        // Two files share the name secret.txt but differ in content: SECRET in a body means the
        // outer one leaked, "inner" means the permitted one in sub was served.
        write(base_ / "secret.txt", "SECRET");
        write(root_ / "sub" / "secret.txt", "inner");
        for (const char* name :
             {"app.css", "app.js", "page.html", "logo.svg", "logo.png", "photo.jpg", "photo.jpeg", "anim.gif",
              "pic.webp", "favicon.ico", "font.woff", "font.woff2", "font.ttf", "data.json", "notes.txt",
              "blob.xyz", "noext", "UPPER.CSS"}) {
            write(root_ / name, std::string("content of ") + name);
        }
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& p, const std::string& data) {
        // The temporary stream closes at the end of this statement, so the data is written out
        // before a server reads the file.
        std::ofstream(p, std::ios::binary) << data;
    }

    // The prefix includes its final slash, so for /static/app.css the file server sees the
    // relative path app.css.
    web::Handler mounted() const { return web::StripPrefix("/static/", web::FileServer(root_.string())); }

    fs::path base_;
    fs::path root_;
};

TEST_F(FileServerTest, ContentTypeFromExtension) {
    web::ServeMux mux;
    mux.handle("/static/", mounted());
    TestServer server(mux);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"app.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"page.html", "text/html; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"logo.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"anim.gif", "image/gif"},
        {"pic.webp", "image/webp"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"font.woff", "font/woff"},
        {"font.woff2", "font/woff2"},
        {"font.ttf", "font/ttf"},
        {"data.json", "application/json"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"UPPER.CSS", "text/css; charset=utf-8"},
        {"blob.xyz", "application/octet-stream"},
        {"noext", "application/octet-stream"},
    };
    testhttp::Connection conn(server.port());
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        auto res = conn.request("GET", "/static/" + name);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), type);
        EXPECT_EQ(res.body, "content of " + name);
        EXPECT_FALSE(res.header("Last-Modified").empty());
    }
}

TEST_F(FileServerTest, MissingFilesAndDirectoriesAreNotFound) {
    web::ServeMux mux;
    mux.handle("/static/", mounted());
    TestServer server(mux);
    testhttp::Connection conn(server.port());
    // A directory answers 404 with or without the final slash. In the last target %00 decodes to a
    // zero byte, where a C string would end and name the existing app.css; that must not be
    // served.
    for (const char* target : {"/static/missing.css", "/static/", "/static/sub", "/static/sub/",
                               "/static/sub/nope", "/static/app.css%00.txt"}) {
        SCOPED_TRACE(target);
        auto res = conn.request("GET", target);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, "404 page not found\n");
    }
}

// Every way of spelling ".." stays inside the directory, with and without the router's cleaning in front.
TEST_F(FileServerTest, NoPathLeavesTheDirectory) {
    web::ServeMux mux;
    mux.handle("/static/", mounted());
    TestServer routed(mux);
    // Without the mux in front, StripPrefix and FileServer get the targets uncleaned and must
    // refuse them by themselves.
    TestServer bare(mounted());
    // The list mixes plain and escaped dots and slashes, backslashes and double escaping: %252e
    // decodes once to %2e, and only a second decoding would make it a dot.
    const std::vector<std::string> targets = {
        "/static/../secret.txt",
        "/static/..%2fsecret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2e%2e%2fsecret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/..\\secret.txt",
        "/static/%5c..%5csecret.txt",
        "/static/..%5csecret.txt",
        "/static/%252e%252e%252fsecret.txt",
        "/static/sub/../../secret.txt",
        "/static/sub/%2e%2e/%2e%2e/secret.txt",
        "/static/....//secret.txt",
        "/static/%2f..%2f..%2fsecret.txt",
        "/static//../secret.txt",
    };
    for (auto port : {routed.port(), bare.port()}) {
        testhttp::Connection conn(port);
        for (const auto& target : targets) {
            SCOPED_TRACE(target);
            auto res = conn.request("GET", target);
            ASSERT_EQ(res.error, "");
            // A 301 is accepted because a redirect to a cleaned path reveals no content. The
            // search below is case-sensitive, so a body that merely mentions secret.txt does not
            // count as a leak.
            EXPECT_TRUE(res.status == 404 || res.status == 301) << res.status;
            EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
        }
    }
    // The file one level down is reachable by its own name only.
    auto inner = testhttp::request(bare.port(), "GET", "/static/sub/secret.txt");
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body, "inner");
}

// Symlinks are followed only while they stay inside the directory: a link to a file or a directory outside,
// by an absolute or a relative target, answers 404; links to files and directories inside keep working.
TEST_F(FileServerTest, SymlinksDoNotLeaveTheDirectory) {
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "inner.txt", "SECRET too");
    fs::create_symlink(base_ / "secret.txt", root_ / "abs-file-link");
    // A relative target is resolved from the directory that holds the link: ../secret.txt in
    // public leads to base_/secret.txt, while a link in sub needs ../../ to get there.
    fs::create_symlink("../secret.txt", root_ / "rel-file-link");
    fs::create_directory_symlink(base_ / "outside", root_ / "abs-dir-link");
    fs::create_directory_symlink("../outside", root_ / "rel-dir-link");
    fs::create_symlink("/etc/passwd", root_ / "sub" / "system-link");
    fs::create_symlink("../../secret.txt", root_ / "sub" / "up-link");
    fs::create_symlink("app.css", root_ / "inside-file-link");
    // This target also contains .. but ends at public/app.css, so a server that refused links by
    // their text alone would fail here.
    fs::create_symlink("../app.css", root_ / "sub" / "inside-up-link");
    fs::create_directory_symlink("sub", root_ / "inside-dir-link");
    TestServer server(mounted());
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/static/abs-file-link", 404, "404 page not found\n"},
        {"/static/rel-file-link", 404, "404 page not found\n"},
        {"/static/abs-dir-link/inner.txt", 404, "404 page not found\n"},
        {"/static/rel-dir-link/inner.txt", 404, "404 page not found\n"},
        {"/static/sub/system-link", 404, "404 page not found\n"},
        {"/static/sub/up-link", 404, "404 page not found\n"},
        {"/static/inside-file-link", 200, "content of app.css"},
        {"/static/sub/inside-up-link", 200, "content of app.css"},
        {"/static/inside-dir-link/secret.txt", 200, "inner"},
    };
    testhttp::Connection conn(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = conn.request("GET", c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST_F(FileServerTest, HeadAndConditionalRequests) {
    TestServer server(mounted());
    testhttp::Connection conn(server.port());
    auto head = conn.request("HEAD", "/static/app.css");
    EXPECT_EQ(head.status, 200);
    // 18 is the length of "content of app.css", 11 + 7: HEAD reports the size GET would send but
    // carries no body.
    EXPECT_EQ(head.header("Content-Length"), "18");
    EXPECT_EQ(head.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(head.body, "");

    // Pin the modification time so the dates below are known.
    struct timeval times[2] = {{1136214245, 0}, {1136214245, 0}};
    // utimes takes the access time first and the modification time second; only the second matters
    // for Last-Modified.
    ASSERT_EQ(::utimes((root_ / "app.css").c_str(), times), 0);
    auto get = conn.request("GET", "/static/app.css");
    EXPECT_EQ(get.header("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");

    // A file counts as unchanged when its time is not later than the given date: the same second
    // or the next day gives 304, while 15:04:04, one second too early, gives 200. Text that is no
    // date is ignored and the file is sent.
    const std::vector<std::pair<std::string, int>> cases = {
        {"Mon, 02 Jan 2006 15:04:05 GMT", 304}, {"Tue, 03 Jan 2006 00:00:00 GMT", 304},
        {"Mon, 02 Jan 2006 15:04:04 GMT", 200}, {"Monday, 02-Jan-06 15:04:05 GMT", 304},
        {"Mon Jan  2 15:04:05 2006", 304},      {"not a date", 200},
    };
    for (const auto& [since, status] : cases) {
        SCOPED_TRACE(since);
        auto res = conn.request("GET", "/static/app.css", {{"If-Modified-Since", since}});
        EXPECT_EQ(res.status, status);
        EXPECT_EQ(res.body, status == 304 ? "" : "content of app.css");
        if (status == 304) {
            EXPECT_FALSE(res.has_header("Content-Length"));
        }
    }
}

TEST_F(FileServerTest, LargeFileIsStreamedWhole) {
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 23 bytes, which fits no power-of-two block: losing 4096 bytes
        // shifts the letters by 2, as 4096 = 178 * 23 + 2, so a lost or doubled block shows up.
        big[i] = static_cast<char>('a' + i % 23);
    }
    write(root_ / "big.bin", big);
    TestServer server(mounted());
    testhttp::Connection conn(server.port());
    auto res = conn.request("GET", "/static/big.bin");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(res.body == big);
    // Reusing the connection checks that the large body ended where Content-Length said; stray
    // bytes would spoil this answer.
    auto after = conn.request("GET", "/static/app.css");
    EXPECT_EQ(after.body, "content of app.css");
}

TEST(StripPrefix, PassesACopyAndRequiresThePrefixInBothPaths) {
    // These strings are declared ahead of the server, whose handlers write to them by reference,
    // so they are destroyed after it.
    std::string seen_path;
    std::string seen_raw;
    std::string after_path;
    auto inner = [&](web::ResponseWriter& w, web::Request& r) {
        seen_path = r.path;
        seen_raw = r.raw_path;
        w.write("ok");
    };
    auto strip = web::StripPrefix("/static/", inner);
    TestServer server([&](web::ResponseWriter& w, web::Request& r) {
        strip(w, r);
        // Read once strip has returned, to show that the outer request keeps its full path
        // although inner saw the shortened one.
        after_path = r.path;
    });
    testhttp::Connection conn(server.port());

    auto plain = conn.request("GET", "/static/a.css");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(seen_path, "a.css");
    EXPECT_EQ(seen_raw, "");
    EXPECT_EQ(after_path, "/static/a.css");

    auto escaped = conn.request("GET", "/static/a%2Fb.css");
    EXPECT_EQ(escaped.status, 200);
    EXPECT_EQ(seen_path, "a/b.css");
    EXPECT_EQ(seen_raw, "a%2Fb.css");

    // The decoded path has the prefix but the escaped one does not.
    auto hidden = conn.request("GET", "/static%2Fa.css");
    // /static%2Fa.css decodes to /static/a.css, which begins with the prefix, but the raw text
    // does not; one match is not enough.
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, "404 page not found\n");

    auto other = conn.request("GET", "/other/a.css");
    EXPECT_EQ(other.status, 404);
}

}  // namespace
