/*
 * Covers static file serving in two steps: recognising a versioned file name, and the headers that
 * follow from it. The fixture builds a real directory for each test and removes it afterwards, and
 * the serving test requests its files through a loopback server. The outcome depends on the name,
 * on a ".gz" sibling and on what the client accepts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/fileserver.h"
#include "web/static_files.h"

namespace fs = std::filesystem;

namespace {

// A versioned name has a dot, exactly 16 lower-case hex digits and another dot before the
// extension, all in the last path component. The part before the first dot may be empty, so
// ".0123456789abcdef.css" counts, while a hash in a directory name does not.
TEST(StaticFiles, VersionedNames) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"css/app.0123456789abcdef.css", true},
        {"app.0123456789abcdef.woff2", true},
        {"/deep/dir/x.ffffffffffffffff.js", true},
        {"css/app.css", false},
        {"app.0123456789ABCDEF.css", false},   // upper case is not what the build writes
        {"app.0123456789abcde.css", false},    // 15 digits
        {"app.0123456789abcdef0.css", false},  // 17 digits
        {"app0123456789abcdef.css", false},    // no dot before the hash
        {"0123456789abcdef.css", false},
        {".0123456789abcdef.css", true},
        {"dir.0123456789abcdef/app.css", false},
        {"app.0123456789abcdef", false},  // the hash is the extension
    };
    for (const auto& [path, versioned] : cases) {
        EXPECT_EQ(web::is_versioned_name(path), versioned) << path;
    }
}

// A directory with a file, its ".gz" sibling (any bytes will do: the server does not look inside), a file
// without one and a directory with a file's name.
class StaticFilesServe : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "web-static-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // finished path is read back from the same string.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        write("app.0123456789abcdef.css", "body{}");
        write("app.0123456789abcdef.css.gz", "GZ-BYTES");
        write("plain.js", "let x;");
        fs::create_directories(root_ / "dir.css");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& name, const std::string& data) {
        // The temporary stream closes at the end of the statement, so the data is written out
        // before a server reads the file.
        std::ofstream(root_ / name, std::ios::binary) << data;
    }
    fs::path root_;
};

TEST_F(StaticFilesServe, HeadersFollowTheFileAndTheClient) {
    // The prefix is cut off before the lookup, so "/static/plain.js" is found as "plain.js" under
    // the root.
    TestServer server(web::StripPrefix("/static/", web::StaticFiles(root_.string())));
    struct Case {
        std::string path, accept;
        int status;
        std::string body, type, encoding, vary, cache;
    };
    // 365 days of 86400 seconds. A versioned name may be kept that long because new content gets a
    // new name.
    const std::string year = "public, max-age=31536000, immutable";
    // The compressed sibling keeps the type of the original name. Vary is present on the
    // uncompressed answer too, since a cache must keep the two forms apart; "plain.js" has one
    // form and needs none. A missing file gets no cache header, even under a versioned name.
    const std::vector<Case> cases = {
        {"app.0123456789abcdef.css", "gzip", 200, "GZ-BYTES", "text/css; charset=utf-8", "gzip",
         "Accept-Encoding", year},
        {"app.0123456789abcdef.css", "", 200, "body{}", "text/css; charset=utf-8", "", "Accept-Encoding",
         year},
        {"plain.js", "gzip", 200, "let x;", "text/javascript; charset=utf-8", "", "", "no-cache"},
        {"dir.css", "gzip", 404, "404 page not found\n", "text/plain; charset=utf-8", "", "", ""},
        {"nope.0123456789abcdef.css", "gzip", 404, "404 page not found\n", "text/plain; charset=utf-8", "",
         "", ""},
    };
    testhttp::Connection conn(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.accept);
        testhttp::HeaderList headers;
        // An empty column means that the header is not sent at all, rather than sent with an empty
        // value.
        if (!c.accept.empty()) {
            headers.emplace_back("Accept-Encoding", c.accept);
        }
        auto res = conn.request("GET", "/static/" + c.path, headers);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Content-Type"), c.type);
        EXPECT_EQ(res.header("Content-Encoding"), c.encoding);
        EXPECT_EQ(res.header("Vary"), c.vary);
        EXPECT_EQ(res.header("Cache-Control"), c.cache);
    }
}

}  // namespace
