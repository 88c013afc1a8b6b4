// Caching and compression as browsers meet them on the shipped pages, and the HTTP_HOST setting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testhttp/gzip.h"

namespace {

// Runs the real server and checks over HTTP which caching and encoding headers its pages and
// static files carry, and that gzipped bodies unpack to the plain bytes. The Assets tests share
// one AppServer, made before the first test and deleted after the last. Versioned URLs are read
// from the sign-in page by VersionedLinks, and from style sheets by StyleSheetURLs, so those tests
// follow whatever names the asset build produced. The Listen test starts servers of its own and
// probes them with bare TCP connects through Accepts.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// The versioned asset URLs a page links (style sheets, scripts, icons) and those its style sheets name.
std::set<std::string> VersionedLinks(const std::string& text) {
    constexpr std::string_view kPrefix = "/static/dist/";
    // A link ends at the first character outside this set, such as a closing quote or a "?". The
    // cast is needed because std::isalnum is undefined for a negative char.
    auto in_url = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
    };
    // A set, so a file linked twice on the page is fetched once.
    std::set<std::string> urls;
    for (std::size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
        std::size_t end = at + kPrefix.size();
        while (end < text.size() && in_url(text[end])) {
            ++end;
        }
        urls.insert(text.substr(at, end - at));
    }
    return urls;
}

// The url(...) references of a style sheet at `base`, resolved against it ("../fonts/x" and the like).
std::set<std::string> StyleSheetURLs(const std::string& base, const std::string& css) {
    std::set<std::string> urls;
    for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1)) {
        // The reference is whatever stands between "url(", four characters, and the next ")".
        // Quotes would stay part of it, so the style sheets have to write their URLs bare.
        std::size_t end = css.find(')', at);
        std::string ref = css.substr(at + 4, end - at - 4);
        std::string dir = base.substr(0, base.rfind('/'));
        // Each leading "../" drops one directory: for base "/static/dist/css/a.css" and ref
        // "../fonts/x.woff2", dir goes from "/static/dist/css" to "/static/dist" and the result is
        // "/static/dist/fonts/x.woff2".
        while (ref.starts_with("../")) {
            ref.erase(0, 3);
            dir = dir.substr(0, dir.rfind('/'));
        }
        urls.insert(ref.starts_with("/") ? ref : dir + "/" + ref);
    }
    return urls;
}

class Assets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { app_ = new testapp::AppServer(); }
    static void TearDownTestSuite() { delete app_; }
    // A fatal failure in SetUp skips the test body, so a server that did not start is reported
    // with its own message instead of a string of failed requests.
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }
    static testapp::AppServer* app_;
};
testapp::AppServer* Assets::app_ = nullptr;

// Covers two pages open to anyone and two behind a session. The status is checked as well, since a
// redirect or error page with the same header would say nothing about the page itself.
TEST_F(Assets, RenderedPagesAreNeverStored) {
    const std::int64_t admin = app_->AddUser("cache.admin@example.org", "pw", 1, "Ada");
    const std::int64_t volunteer = app_->AddUser("cache.volunteer@example.org", "pw", 3, "Val");
    const std::vector<std::pair<std::string, testhttp::HeaderList>> pages = {
        {"/", {}},
        {"/register", {}},
        {"/profile", app_->Session(admin, 1)},
        {"/schedual", app_->Session(volunteer, 3)},
    };
    for (const auto& [target, headers] : pages) {
        auto res = app_->Get(target, headers);
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(res.header("Cache-Control"), "no-store") << target;
    }
}

// Every versioned file the sign-in page needs: cached for a year, gzip only when asked for, the same bytes.
TEST_F(Assets, SignInPageAssetsAreVersionedCachedAndCompressed) {
    auto page = app_->Get("/");
    ASSERT_EQ(page.status, 200);
    // The page was asked for without Accept-Encoding, so its body is plain text that can be
    // searched for links.
    std::set<std::string> urls = VersionedLinks(page.body);
    // Without this lower bound, a page that links nothing would leave the loop below with no work
    // and the test would pass.
    ASSERT_GE(urls.size(), 3u) << "the page links no versioned assets; was scripts/assets run?\n"
                               << page.body;
    std::set<std::string> seen;
    // A work list: urls holds what is still to fetch, seen what was taken up. Style sheets add to
    // urls while the loop runs, and seen keeps a file named by several sheets from being fetched
    // again.
    while (!urls.empty()) {
        // Copied, not referenced: the erase on the next line destroys the element.
        const std::string url = *urls.begin();
        urls.erase(urls.begin());
        if (!seen.insert(url).second) {
            continue;
        }
        SCOPED_TRACE(url);
        auto plain = app_->Get(url);
        ASSERT_EQ(plain.status, 200);
        EXPECT_EQ(plain.header("Cache-Control"), kImmutable);
        EXPECT_FALSE(plain.has_header("Content-Encoding"));

        // Decided by extension. Anything else, such as a .woff2 font, must arrive unchanged even
        // when the client offers gzip.
        const bool compressible =
            url.ends_with(".css") || url.ends_with(".js") || url.ends_with(".mjs") || url.ends_with(".svg");
        auto gzipped = app_->Get(url, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_EQ(gzipped.status, 200);
        EXPECT_EQ(gzipped.header("Cache-Control"), kImmutable);
        EXPECT_EQ(gzipped.header("Content-Type"), plain.header("Content-Type"));
        if (compressible) {
            EXPECT_EQ(gzipped.header("Content-Encoding"), "gzip");
            EXPECT_EQ(gzipped.header("Vary"), "Accept-Encoding");
            // The plain answer needs Vary too: a shared cache that stored it without Vary could
            // hand it to clients whose Accept-Encoding calls for the other form.
            EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
            EXPECT_LT(gzipped.body.size(), plain.body.size());
            EXPECT_EQ(testhttp::Gunzip(gzipped.body), plain.body);
        } else {
            EXPECT_FALSE(gzipped.has_header("Content-Encoding"));
            EXPECT_EQ(gzipped.body, plain.body);
        }
        // The plain body is the sheet's readable text; the files it names join the work list and
        // go through the same checks.
        if (url.ends_with(".css")) {
            for (const auto& named : StyleSheetURLs(url, plain.body)) {
                urls.insert(named);
            }
        }
    }
    // Looks in seen because urls is empty by now.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& u) {
        return u.ends_with(".woff2");
    })) << "the style sheet names the icon font";
}

// Pages are rendered, not files: the worker that made one gzips it for a client that takes gzip.
TEST_F(Assets, RenderedPagesAreGzippedForClientsThatTakeThem) {
    for (const std::string target : {"/", "/register"}) {
        SCOPED_TRACE(target);
        auto plain = app_->Get(target);
        auto gzipped = app_->Get(target, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_EQ(plain.status, 200);
        ASSERT_EQ(gzipped.status, 200);
        EXPECT_FALSE(plain.has_header("Content-Encoding"));
        EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(gzipped.header("Content-Encoding"), "gzip");
        EXPECT_EQ(gzipped.header("Vary"), "Accept-Encoding");
        // Stricter than for the asset files: gzip has to at least halve the page.
        EXPECT_LT(gzipped.body.size(), plain.body.size() / 2);
        // Written as a bool comparison so that a failure does not dump two whole pages. The two
        // bodies come from separate requests, so the page may hold nothing that differs from one
        // request to the next.
        EXPECT_TRUE(testhttp::Gunzip(gzipped.body) == plain.body) << "the gzip stream is not the page";
    }
}

TEST_F(Assets, GzipOnlyWhenTheClientTakesIt) {
    // The first link in sorted order. There has to be one, and of a kind that is compressed, since
    // the cases below expect gzip for it.
    const std::string url = *VersionedLinks(app_->Get("/").body).begin();
    const std::string plain = app_->Get(url).body;
    struct Case {
        std::string accept;
        bool gzip;
    };
    // Coding names ignore case, q=0 refuses a coding, and "*" stands for the codings not named. So
    // "br, *" allows gzip, while "gzip;q=0, *" does not, as gzip is named and refused. "x-gzip" is
    // an old alias of gzip.
    const std::vector<Case> cases = {
        {"gzip", true},      {"GZIP;q=0.5", true},   {"br, *", true},
        {"identity", false}, {"gzip;q=0", false},    {"*;q=0", false},
        {"br", false},       {"gzip;q=0, *", false}, {"deflate, x-gzip", true},
    };
    for (const auto& c : cases) {
        auto res = app_->Get(url, {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(res.status, 200) << c.accept;
        EXPECT_EQ(res.has_header("Content-Encoding"), c.gzip) << c.accept;
        // Whichever form was sent, the client must end up with the same bytes.
        EXPECT_EQ(c.gzip ? testhttp::Gunzip(res.body) : res.body, plain) << c.accept;
    }
    // HEAD has to announce the encoding a GET would use, but carry no body.
    auto head = testhttp::request(app_->port(), "HEAD", url, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.body, "");
}

TEST_F(Assets, UnversionedAndMissingFiles) {
    // A plain name may change at any time: revalidated on each use, not compressed without a .gz beside it.
    auto plain = app_->Get("/static/js/app.js", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(plain.has_header("Content-Encoding"));
    EXPECT_FALSE(plain.has_header("Vary"));
    // A versioned name that does not exist must not be remembered as missing for a year.
    auto missing = app_->Get("/static/dist/css/app.0123456789abcdef.css", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.has_header("Cache-Control"));
    EXPECT_FALSE(missing.has_header("Content-Encoding"));
}

// Whether something accepts TCP connections on addr:port.
bool Accepts(const char* addr, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    // connect returns 0 once the handshake is done. On loopback a closed port refuses at once, so
    // no timeout is set.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// 127.0.0.2 is this machine too, but not the address 127.0.0.1: a listener on all interfaces takes it, one on
// 127.0.0.1 does not.
TEST(Listen, HttpHostNamesTheOnlyAddress) {
    testapp::AppOptions loopback;
    loopback.dotenv["HTTP_HOST"] = "127.0.0.1";
    testapp::AppServer only(loopback);
    ASSERT_EQ(only.error(), "");
    EXPECT_TRUE(Accepts("127.0.0.1", only.port()));
    EXPECT_FALSE(Accepts("127.0.0.2", only.port()));
    // Being bound to one address must not stop the server from answering requests there.
    EXPECT_EQ(only.Get("/").status, 200);

    // No HTTP_HOST is set here, so this server must be reachable through both addresses. The first
    // server is still running; each is probed on its own port.
    testapp::AppServer every;
    ASSERT_EQ(every.error(), "");
    EXPECT_TRUE(Accepts("127.0.0.1", every.port()));
    EXPECT_TRUE(Accepts("127.0.0.2", every.port()));
}

}  // namespace
