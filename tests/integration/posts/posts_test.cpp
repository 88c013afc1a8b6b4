// The admin's posts board through the real server binary: what each POST answers, prints, leaves in the
// upload directory and in the post table, and what the list shows.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "testapp/app_server.h"

namespace {

namespace fs = std::filesystem;

// Drives the posts pages of a running server over HTTP and compares the answer, the printed lines,
// the upload directory and the post table with what is expected. Posts starts a server and an
// admin for each test, and Start can replace both when a test needs other options. Tests take Mark
// before a request and PrintedSince after it, so earlier output stays out of the comparison. Bytes
// gives data that merely opens like a JPEG, while Jpeg and Png build real pictures for the tests
// of the scaled copy. PostChanges adds a second admin and the edit and delete requests. The
// boundary here must match in header and body.
constexpr const char* kBoundary = "posts-test-boundary";

// Bytes that open like a JPEG (the upload's check of an image's first bytes) and decode as nothing, and never
// hold the boundary.
std::string Bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    // Multiplying by an odd constant maps different seeds to different starting values, so files
    // made from different seeds can be told apart. Unsigned arithmetic wraps by definition.
    unsigned x = seed * 2654435761U + 1;
    for (char& c : out) {
        x = x * 1103515245U + 12345U;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    // Both the replaced length and the inserted text are cut to n, so the size stays n even below
    // three bytes: n = 2 gives just FF D8.
    out.replace(0, std::min<std::size_t>(n, 3), std::string_view("\xFF\xD8\xFF").substr(0, n));
    return out;
}

// A Unix time in nanoseconds of this era: 18 or 19 decimal digits.
bool NanoTime(std::string_view s) {
    // The length test also refuses an empty string, for which all_of alone would be true.
    // Nanosecond times reached 19 digits in September 2001.
    return (s.size() == 18 || s.size() == 19) &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every text that stands between an occurrence of open and the next close.
std::vector<std::string> Between(std::string_view text, std::string_view open, std::string_view close) {
    std::vector<std::string> out;
    for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
        at += open.size();
        const std::size_t end = text.find(close, at);
        if (end == std::string_view::npos) {
            // An opening text without a closing one ends the search and adds nothing.
            break;
        }
        out.emplace_back(text.substr(at, end - at));
        // The search resumes at the closing text, not after it, so one newline can end a line and
        // open the next. With "\nPost " and "\n", the text "\nPost 1 a\nPost 2 b\n" gives "1 a"
        // and "2 b".
        at = end;
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing upload shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns the server under test and the id of the admin who sends the requests. The helpers read app_
// and admin_ at the time of the call, so they follow a restart through Start.
class Posts : public ::testing::Test {
  protected:
    void SetUp() override { Start({}); }

    void Start(testapp::AppOptions options) {
        // Ends the old server before the new one is built. The assignment alone would construct
        // the new one first and have both alive for a while.
        app_.reset();
        app_ = std::make_unique<testapp::AppServer>(std::move(options));
        ASSERT_EQ(app_->error(), "");
        admin_ = app_->AddUser("ada@example.org", "pw", 1, "Ada");
        // Zero counts as a failed insert here, and Send and SendBody use the same value to mean
        // "the default admin".
        ASSERT_NE(admin_, 0);
    }

    testapp::AppServer& app() { return *app_; }
    // Built from the current server's work directory, so a path kept from before a call of Start
    // belongs to the old server.
    fs::path Uploads() const { return fs::path(app_->workdir().path()) / "uploads"; }

    // The names in the upload directory.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        std::error_code ec;
        // A missing directory gives an empty list, and the error_code form keeps this check from
        // throwing.
        if (fs::is_directory(Uploads(), ec)) {
            for (const auto& entry : fs::directory_iterator(Uploads())) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no defined order. The comparisons with expected lists and the
        // set_difference in the storing test need sorted names.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string PostRows() { return app_->db().Scalar("SELECT count(*) FROM post"); }

    // User 0 stands for admin_. Another id is sent with role 1 all the same, so the session is
    // that of an admin in either case.
    testhttp::Response Send(const std::vector<testhttp::Part>& parts, std::int64_t user = 0) {
        return SendBody(testhttp::multipart_body(kBoundary, parts), user);
    }
    // Takes the body ready made, so that a test can send a multipart text written by hand. It must
    // be delimited by kBoundary, which the header announces.
    testhttp::Response SendBody(const std::string& body, std::int64_t user = 0) {
        auto headers = app_->Session(user == 0 ? admin_ : user, 1);
        headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
        return testhttp::request(app_->port(), "POST", "/posts", headers, body);
    }
    testhttp::Response List(const std::string& method = "GET") {
        return testhttp::request(app_->port(), method, "/posts", app_->Session(admin_, 1));
    }

    // What the server printed to stdout since the mark.
    std::size_t Mark() const { return app_->process().Stdout().size(); }
    // The mark is a length of this process's output, so it means nothing after Start has replaced
    // the server.
    std::string PrintedSince(std::size_t mark) const { return app_->process().Stdout().substr(mark); }

    std::unique_ptr<testapp::AppServer> app_;
    std::int64_t admin_ = 0;
};

// Exactly one line, starting with the prefix and carrying more text after it.
bool OneLineStarting(const std::string& printed, const std::string& prefix) {
    // The extra 1 stands for the final newline: after the 16 characters of "Database error: " a
    // bare newline makes 17 and fails, so some error text must follow. One newline in total, at
    // the end, means one line.
    return printed.starts_with(prefix) && printed.size() > prefix.size() + 1 && printed.ends_with("\n") &&
           std::count(printed.begin(), printed.end(), '\n') == 1;
}

testhttp::Part Content(const std::string& text) {
    return {"content", text, "", ""};
}
// The declared type is the same for each image, so what a test shows depends on the file name and
// the bytes, not on this header.
testhttp::Part Image(const std::string& filename, const std::string& bytes) {
    return {"image", bytes, filename, "application/octet-stream"};
}

// Refusals before anything is written: the answer, the one printed line (or none), and no file, no row.
TEST_F(Posts, RefusalsLeaveNoFileAndNoRow) {
    struct Case {
        std::string name;
        std::string content_type;  // empty: multipart with the parts
        std::string body;
        int status;
        std::string message;
        std::string printed;
    };
    // These bytes open like a JPEG, so the cases below are refused for their form, content or file
    // name and not for the image data.
    const std::string image = Bytes(2048, 1);
    auto multipart = [&](std::vector<testhttp::Part> parts) {
        return testhttp::multipart_body(kBoundary, parts);
    };
    // The file name cases pin down which extension counts: the one after the last dot of the last
    // path element. Thus "photos.jpg/map" has none, "map.jpg.html" is judged by .html, and the
    // final dot of "map.jpg." leaves nothing usable.
    const std::vector<Case> cases = {
        {"url-encoded body", "application/x-www-form-urlencoded", "content=Hello", 400, "Invalid form",
         "Error parsing form: request Content-Type isn't multipart/form-data\n"},
        {"no content type", "-", "content=Hello", 400, "Invalid form",
         "Error parsing form: request Content-Type isn't multipart/form-data\n"},
        {"multipart without its closing delimiter", "",
         "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nHi",
         400, "Invalid form", "Error parsing form: "},
        {"content missing", "", multipart({Image("a.jpg", image)}), 400, "Content cannot be empty", ""},
        {"content empty", "", multipart({Content(""), Image("a.jpg", image)}), 400, "Content cannot be empty",
         ""},
        {"content blanks and line ends", "", multipart({Content(" \t\r\n \v\f"), Image("a.jpg", image)}), 400,
         "Content cannot be empty", ""},
        {"content of Unicode spaces", "",
         multipart({Content("\u00a0\u3000\u2003\u2028"), Image("a.jpg", image)}), 400,
         "Content cannot be empty", ""},
        {".bmp", "", multipart({Content("Hello"), Image("map.bmp", image)}), 400,
         "Invalid file type. Only images allowed.", ""},
        {"no extension", "", multipart({Content("Hello"), Image("map", image)}), 400,
         "Invalid file type. Only images allowed.", ""},
        {"dot in a folder only", "", multipart({Content("Hello"), Image("photos.jpg/map", image)}), 400,
         "Invalid file type. Only images allowed.", ""},
        {"image name then more", "", multipart({Content("Hello"), Image("map.jpg.html", image)}), 400,
         "Invalid file type. Only images allowed.", ""},
        {"trailing dot", "", multipart({Content("Hello"), Image("map.jpg.", image)}), 400,
         "Invalid file type. Only images allowed.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = app().Session(admin_, 1);
        // Three forms: empty means multipart with the shared boundary, "-" falls through both
        // branches and sends no Content-Type, and anything else is sent as it stands.
        if (c.content_type.empty()) {
            headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
        } else if (c.content_type != "-") {
            headers.emplace_back("Content-Type", c.content_type);
        }
        const std::size_t mark = Mark();
        auto r = testhttp::request(app().port(), "POST", "/posts", headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.message + "\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        const std::string printed = PrintedSince(mark);
        // An expectation ending in a colon and a blank is the start of a line whose error text may
        // vary. Others must match exactly, and an empty one demands that nothing was printed.
        if (c.printed.ends_with(": ")) {
            EXPECT_TRUE(OneLineStarting(printed, c.printed)) << printed;
        } else {
            EXPECT_EQ(printed, c.printed);
        }
        // Checked inside the loop because the cases share one server, so a leftover shows under
        // the case that made it.
        EXPECT_EQ(Files(), std::vector<std::string>{});
        EXPECT_EQ(PostRows(), "0");
    }
}

// Every allowed extension, in any case, is stored in lower case under "<admin id>_<nanoseconds>", with the
// content as received and the bytes as sent.
TEST_F(Posts, StoresTheImageUnderTheAdminsIdAndTheLowerCasedExtension) {
    struct Case {
        std::string filename, ext;
    };
    const std::vector<Case> cases = {
        {"IMG_0042.JPG", ".jpg"}, {"leaflet.jpeg", ".jpeg"}, {"map.PNG", ".png"},
        {"wave.Gif", ".gif"},     {"a.b.c.WebP", ".webp"},   {"C:/phone/DCIM/street.jpg", ".jpg"},
    };
    const std::string prefix = fmt::format("{}_", admin_);
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        // The seed sets both size and bytes, and it moves on in the next line, after this use. The
        // first file has 4106 bytes and text number 10, the second 4107 bytes and number 11.
        const std::string bytes = Bytes(4096 + seed, seed);
        // The blanks in front and the line end are there to be stored: the row is compared with
        // this exact text, so trimming before the insert would fail.
        const std::string content = fmt::format("  Focus streets today: {}\n", seed++);
        const auto before = Files();
        const std::size_t mark = Mark();
        auto r = Send({Content(content), Image(c.filename, bytes)});
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/posts");

        auto files = Files();
        std::vector<std::string> added;
        // Files from earlier cases stay in the directory, so the new one is found as the
        // difference. Both lists come sorted from Files, as set_difference requires.
        std::set_difference(files.begin(), files.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 1U);
        ASSERT_TRUE(added[0].starts_with(prefix)) << added[0];
        const std::string rest = added[0].substr(prefix.size());
        EXPECT_TRUE(NanoTime(rest.substr(0, rest.find('.')))) << added[0];
        // Without a dot find returns npos, and substr would throw on it. The minimum turns that
        // into an empty extension, which then fails the comparison.
        EXPECT_EQ(rest.substr(std::min(rest.find('.'), rest.size())), c.ext);
        EXPECT_EQ(ReadFile(Uploads() / added[0]), bytes);

        const std::string url = "/uploads/" + added[0];
        EXPECT_EQ(PrintedSince(mark),
                  fmt::format("Image saved at: {}\nPost created successfully with image: {}\n", url, url));
        // Rows of the earlier cases are still in the table, so the highest post_id picks the one
        // just made.
        auto row = app().db().Sql(
            "SELECT author_id::text, content, image_url FROM post ORDER BY post_id DESC LIMIT 1");
        ASSERT_FALSE(row.err) << *row.err;
        ASSERT_EQ(row.rows.size(), 1U);
        EXPECT_EQ(row.rows[0][0], std::to_string(admin_));
        EXPECT_EQ(row.rows[0][1], content);
        EXPECT_EQ(row.rows[0][2], url);

        // Served back by its address, never sniffed into anything but its type.
        auto served = testhttp::request(app().port(), "GET", url);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, bytes);
        EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
    }
}

// No file part, or the file input left empty (a part with an empty file name): a post without an image.
TEST_F(Posts, WithoutAnImageStoresAnEmptyImageURL) {
    // Written out by hand to be what a browser sends for a file input left untouched: an image
    // part that is present, with an empty file name and no bytes. The last delimiter carries the
    // two closing dashes.
    const std::string empty_input = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nNo picture today\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--{0}--\r\n",
        kBoundary);
    for (const auto& body :
         {testhttp::multipart_body(kBoundary, {Content("No picture today")}), empty_input}) {
        const std::size_t mark = Mark();
        auto r = SendBody(body);
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/posts");
        EXPECT_EQ(PrintedSince(mark), "Post created successfully with image: \n");
    }
    // Joining with || gives NULL when a side is NULL, and string_agg skips NULLs. Finding both
    // entries therefore proves that an empty string was stored and not NULL. The two rows are
    // alike, so their order does not matter.
    EXPECT_EQ(app().db().Scalar("SELECT string_agg(image_url || '|' || content, ',') FROM post"),
              "|No picture today,|No picture today");
    EXPECT_EQ(Files(), std::vector<std::string>{});
}

// An upload far over the in-memory budget arrives whole.
TEST_F(Posts, ALargeImageIsStoredIntact) {
    // 24 MiB, or 25,165,824 bytes.
    const std::string bytes = Bytes(24 << 20, 7);
    auto r = Send({Content("The big map"), Image("map.png", bytes)});
    ASSERT_EQ(r.status, 303) << r.body;
    auto files = Files();
    ASSERT_EQ(files.size(), 1U);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full on a
    // mismatch.
    EXPECT_TRUE(ReadFile(Uploads() / files[0]) == bytes);
}

// Uploads of one admin at the same moment never share a file.
TEST_F(Posts, SimultaneousUploadsOfOneAdminKeepTheirOwnFiles) {
    constexpr int kUploads = 16;
    std::vector<std::future<testhttp::Response>> sent;
    for (int i = 0; i < kUploads; ++i) {
        // The async policy gives each upload its own thread. With the default policy the calls
        // could be deferred until get and run one after another, and nothing would collide.
        sent.push_back(std::async(std::launch::async, [this, i] {
            return Send({Content(fmt::format("post {}", i)), Image("same.jpg", Bytes(1000, 100 + i))});
        }));
    }
    for (auto& s : sent) {
        EXPECT_EQ(s.get().status, 303);
    }
    auto rows = app().db().Sql("SELECT content, image_url FROM post");
    ASSERT_FALSE(rows.err) << *rows.err;
    ASSERT_EQ(rows.rows.size(), static_cast<std::size_t>(kUploads));
    std::set<std::string> urls;
    for (const auto& row : rows.rows) {
        // The number after "post " is both the row's index and, with 100 added, the seed of its
        // bytes. This ties each row to its own file, so a swapped or overwritten image is noticed.
        const int i = std::stoi(row[0]->substr(5));
        urls.insert(*row[1]);
        // The offset 9 drops "/uploads/" and leaves the file name.
        EXPECT_EQ(ReadFile(Uploads() / row[1]->substr(9)), Bytes(1000, 100 + i)) << *row[0];
    }
    // The set merges equal addresses, so its size falls below 16 as soon as two posts share one.
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(kUploads));
    EXPECT_EQ(Files().size(), static_cast<std::size_t>(kUploads));
}

// The upload directory is made when it is missing, with 0755 less the process's mask.
TEST_F(Posts, MakesTheUploadDirectoryOnDemand) {
    // This form of remove takes away a directory only when it is empty, which holds here because
    // nothing has been uploaded yet.
    fs::remove(Uploads());
    auto r = Send({Content("Hello"), Image("a.jpg", Bytes(100, 3))});
    ASSERT_EQ(r.status, 303) << r.body;
    struct stat st {};
    ASSERT_EQ(::stat(Uploads().c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The test's
    // own mask serves for the server's, since a child process inherits it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The first mask drops the file type bits. A process mask of 022 leaves 0755, and one of 027
    // gives 0750.
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    EXPECT_EQ(Files().size(), 1U);
}

// The failures of the saving steps: the answer, the printed line, no file left behind and no row.
TEST_F(Posts, FailuresWhileSavingLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        int status;
        std::string message;
        std::string printed;  // the start of the one line printed; an error text follows it
    };
    const fs::path uploads = Uploads();
    const std::vector<Case> cases = {
        {"the upload directory's name taken by a file",
         [&] {
             fs::remove(uploads);
             // The temporary stream is destroyed at the end of the statement, so the file is
             // written and closed before the request goes out.
             std::ofstream(uploads) << "not a directory";
         },
         500, "Unable to create upload directory", "Error creating upload directory: "},
        // A directory in which nothing can be created, whoever the server runs as.
        {"the upload directory refuses new files",
         [&] {
             fs::remove(uploads);
             // The link leads to a directory that exists, so the directory step succeeds and the
             // failure falls on creating the file, a step later than in the first case.
             fs::create_directory_symlink("/proc/self", uploads);
         },
         500, "Unable to save file", "Error creating file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::size_t mark = Mark();
        auto r = Send({Content("Hello"), Image("a.jpg", Bytes(100, 5))});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.message + "\n");
        const std::string printed = PrintedSince(mark);
        EXPECT_TRUE(OneLineStarting(printed, c.printed)) << printed;
        EXPECT_EQ(PostRows(), "0");
        // Removes the plain file or the link itself, not what the link points to, so the next case
        // does not meet this one's obstacle.
        fs::remove(uploads);
    }
}

// A copy that fails halfway (the server may write no file over 256 KiB) removes the partial file.
TEST_F(Posts, AFailedCopyRemovesThePartialFile) {
    testapp::AppOptions options;
    // Going over a file size limit normally kills the process with XFSZ. The empty trap ignores
    // that signal, and both the ignoring and the limit survive exec, so the server sees a failed
    // write instead. The limit is counted in blocks of 1024 bytes, and "$0" is the first argument
    // after the script.
    options.launcher = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$0\""};
    // Replaces the server that SetUp started, and admin_ with it, so the mark has to be taken
    // after this.
    Start(options);
    const std::size_t mark = Mark();
    // 1 MiB is four times the limit, so the write fails after part of the file is already on disk.
    auto r = Send({Content("Hello"), Image("big.jpg", Bytes(1 << 20, 6))});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to save file\n");
    const std::string printed = PrintedSince(mark);
    EXPECT_TRUE(OneLineStarting(printed, "Error copying file: ")) << printed;
    EXPECT_EQ(Files(), std::vector<std::string>{});
    EXPECT_EQ(PostRows(), "0");
}

// An insert that fails (the table renamed away) answers 500 and removes the image it had saved.
TEST_F(Posts, AFailedInsertRemovesTheSavedImage) {
    // The err member is empty when a statement succeeds. With the table gone the insert is what
    // fails, and by then the image has been saved.
    ASSERT_FALSE(app().db().Sql("ALTER TABLE post RENAME TO post_away").err);
    for (bool with_image : {true, false}) {
        SCOPED_TRACE(with_image ? "with an image" : "without an image");
        std::vector<testhttp::Part> parts = {Content("Hello")};
        if (with_image) {
            parts.push_back(Image("a.jpg", Bytes(100, 8)));
        }
        const std::size_t mark = Mark();
        auto r = Send(parts);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Failed to create post\n");
        std::string printed = PrintedSince(mark);
        if (with_image) {
            const std::string saved = "Image saved at: /uploads/";
            EXPECT_TRUE(printed.starts_with(saved)) << printed;
            // Cuts off the line about the saved image, so both cases can demand one database error
            // line in what remains. If no newline is found, npos + 1 wraps to 0 and nothing is
            // erased.
            printed.erase(0, printed.find('\n') + 1);
        }
        EXPECT_TRUE(OneLineStarting(printed, "Database error: ")) << printed;
        EXPECT_EQ(Files(), std::vector<std::string>{});
    }
    // The rows are counted under the new name, because PostRows would ask for a table that no
    // longer exists.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM post_away"), "0");
}

struct Listed {
    std::vector<std::string> contents;
    std::vector<std::string> images;  // the img addresses, in page order
};

// The search texts repeat the page's markup letter for letter, so changing that paragraph's
// classes or the order of the img attributes yields empty lists here. The contents come back as
// HTML, with escapes left in place.
Listed ParsePage(const std::string& html) {
    return {Between(html, "<p class=\"mt-3 whitespace-pre-line break-words\">", "</p>"),
            Between(html, "<img src=\"", "\"")};
}

// The admin's own posts, newest first; each image with a fresh "?t=<nanoseconds>" on every load while the
// stored address stays as it was.
TEST_F(Posts, ListsTheAdminsPostsNewestFirstWithFreshImageAddresses) {
    const std::int64_t other = app().AddUser("bo@example.org", "pw", 1, "Bo");
    // The rows go in out of date order, so a list sorted by post_id would not pass. An empty and a
    // NULL address both stand for a post without an image.
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format("INSERT INTO post (author_id, content, image_url, created_at) VALUES "
                                      "({0}, 'oldest', '/uploads/{0}_1.jpg', now() - interval '3 days'), "
                                      "({0}, 'newest', '', now() - interval '1 hour'), "
                                      "({0}, 'middle', NULL, now() - interval '2 days'), "
                                      "({1}, 'not mine', '/uploads/{1}_2.jpg', now()), "
                                      "({0}, 'second', '/uploads/{0}_3.png', now() - interval '1 day')",
                                      admin_, other))
                     .err);
    const std::vector<std::string> order = {"newest", "second", "middle", "oldest"};
    // Newest first as well, but holding just the two posts that have an image: "second", then
    // "oldest".
    const std::vector<std::string> stored = {fmt::format("/uploads/{}_3.png", admin_),
                                             fmt::format("/uploads/{}_1.jpg", admin_)};
    // The database hands out the ids, so the expected ones are read back from it. A NULL address
    // is dropped too, since comparing NULL with anything is not true.
    const std::string ids = app().db().Scalar(fmt::format(
        "SELECT string_agg(post_id::text, ',' ORDER BY created_at DESC) FROM post WHERE author_id "
        "= {} AND image_url <> ''",
        admin_));

    std::vector<std::vector<std::string>> loads;
    // PUT has to be answered like GET. HEAD brings no body, so for it the printed lines carry the
    // whole check.
    for (const char* method : {"GET", "PUT", "HEAD"}) {
        SCOPED_TRACE(method);
        const std::size_t mark = Mark();
        auto r = List(method);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        const std::string printed = PrintedSince(mark);
        // "Post <id> image URL: <stored address>?t=<nanoseconds>", one line per listed image.
        std::vector<std::string> urls, printed_ids;
        // A newline is put in front so that a match on the very first line is possible too, as the
        // opening text begins with one.
        for (const std::string& listed : Between("\n" + printed, "\nPost ", "\n")) {
            const std::size_t label = listed.find(" image URL: ");
            ASSERT_NE(label, std::string::npos) << listed;
            printed_ids.push_back(listed.substr(0, label));
            // The offset 12 is the length of " image URL: ".
            urls.push_back(listed.substr(label + 12));
            const std::size_t t = urls.back().find("?t=");
            ASSERT_NE(t, std::string::npos) << listed;
            // The address was pushed just above, so the size less one is its index. A printed
            // image beyond the expected two makes at throw and fails the test.
            EXPECT_EQ(urls.back().substr(0, t), stored.at(printed_ids.size() - 1));
            EXPECT_TRUE(NanoTime(urls.back().substr(t + 3))) << listed;
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(printed_ids, ",")), ids);
        EXPECT_TRUE(printed.ends_with("Rendering 4 posts\n")) << printed;
        if (std::string(method) != "HEAD") {
            auto page = ParsePage(r.body);
            EXPECT_EQ(page.contents, order);
            // Compares the addresses with their times, so the page must show the very values that
            // were printed and not a second reading of the clock.
            EXPECT_EQ(page.images, urls);
            EXPECT_NE(r.body.find("Ada User"), std::string::npos);
            EXPECT_EQ(r.body.find("not mine"), std::string::npos);
        }
        loads.push_back(urls);
    }
    ASSERT_EQ(loads.size(), 3U);
    // Consecutive loads must differ for each image, or a browser could go on showing a cached
    // picture.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_NE(loads[0][i], loads[1][i]);
        EXPECT_NE(loads[1][i], loads[2][i]);
    }
    // The addresses in the table still lack the "?t=" part, so the fresh time is added for the
    // page and not written back.
    EXPECT_EQ(app().db().Scalar(fmt::format(
                  "SELECT string_agg(image_url, ',' ORDER BY created_at DESC) FROM post WHERE author_id = {} "
                  "AND image_url <> ''",
                  admin_)),
              fmt::format("{},{}", stored[0], stored[1]));
}

// A row that cannot be read (a NULL where text is read) is left out and reported; the others are shown.
TEST_F(Posts, ARowThatCannotBeReadIsLeftOut) {
    // The table normally forbids this NULL, so the constraint is dropped first to get an
    // unreadable row in.
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format("ALTER TABLE post ALTER content DROP NOT NULL; "
                                      "INSERT INTO post (author_id, content, image_url, created_at) VALUES "
                                      "({0}, 'kept', '', now()), ({0}, NULL, '', now() - interval '1 day')",
                                      admin_))
                     .err);
    const std::size_t mark = Mark();
    auto r = List();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ParsePage(r.body).contents, std::vector<std::string>{"kept"});
    const std::string printed = PrintedSince(mark);
    EXPECT_TRUE(printed.starts_with("Row scan error: ")) << printed;
    EXPECT_TRUE(printed.ends_with("\nRendering 1 posts\n")) << printed;
    // One line for the row left out and one for the total, and that total counts the kept rows
    // only.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

// The board's page data, printed by a layout that shows it whole.
TEST_F(Posts, PageDataOfTheBoard) {
    testapp::TempDir templates;
    // The layout prints its whole data value instead of a page. Maps print with their keys sorted,
    // so the expected text can be written as one fixed string.
    templates.Write("layout.html", R"({{define "layout"}}{{printf "%+v" .}}{{end}})");
    templates.Write("posts.html", "");
    testapp::AppOptions options;
    options.templates = templates.path();
    Start(options);
    struct Case {
        std::string name;
        std::int64_t user;
        std::string user_name;
    };
    // The list is built after Start, because Start replaces admin_. Id 999 has a valid session but
    // no user row, and the page must still render, with an empty name.
    for (const Case& c : std::vector<Case>{{"the admin", admin_, "Ada"}, {"a user without a row", 999, ""}}) {
        SCOPED_TRACE(c.name);
        auto r = testhttp::request(app().port(), "GET", "/posts", app().Session(c.user, 1));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body,
                  fmt::format("map[ActiveSection:posts IsAuthenticated:true Posts:[] ShowAdminNav:true "
                              "ShowVolunteerNav:false Title:Posts UserName:{}]",
                              c.user_name));
    }
}

// Renaming the table makes the list query itself fail. Unlike a single unreadable row, this ends
// the request with one error line and no page.
TEST_F(Posts, AFailedListQueryAnswers500) {
    ASSERT_FALSE(app().db().Sql("ALTER TABLE post RENAME TO post_away").err);
    const std::size_t mark = Mark();
    auto r = List();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to fetch posts\n");
    const std::string printed = PrintedSince(mark);
    EXPECT_TRUE(OneLineStarting(printed, "Database query error: ")) << printed;
}

// A picture of the given size: a colour gradient, so it compresses like a photograph's smooth parts.
std::vector<unsigned char> Gradient(int width, int height) {
    // Three bytes per pixel, rows from top to bottom without padding. The product is taken in
    // size_t so that it does not have to fit an int.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // Runs from 0 to just under 255: at width 640 the last column gives 639 * 255 / 640 =
            // 254. The other channel does the same down the rows.
            p[0] = static_cast<unsigned char>(x * 255 / width);
            p[1] = static_cast<unsigned char>(y * 255 / height);
            p[2] = 128;
        }
    }
    return rgb;
}

std::string Jpeg(int width, int height) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const auto rgb = Gradient(width, height);
    // With out null and size 0 the library allocates the result itself. A pitch of 0 means tightly
    // packed rows, as Gradient makes them.
    EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
    // The bytes are copied before tjFree releases the library's buffer.
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

std::string Png(int width, int height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const auto rgb = Gradient(width, height);
    png_alloc_size_t size = 0;
    // Called twice: without a buffer the first call just reports the size needed, and the second
    // writes into a string of that size.
    EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr), 0);
    std::string png(size, '\0');
    EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr), 0);
    // The call sets size to the number of bytes written, so the string is fitted to it.
    png.resize(size);
    return png;
}

// The JPEG with segments inserted after its first marker: an EXIF orientation, or comments that pad it.
std::string WithSegments(const std::string& jpeg, const std::string& segments) {
    // The first two bytes are the start marker, which must stay in front, so the segments go in
    // right behind it.
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}
std::string Segment(unsigned char marker, const std::string& payload) {
    // The length counts its own two bytes but not the marker, and goes out high byte first. It has
    // to fit 16 bits, so a payload may have at most 65533 bytes: 65000 gives 65002, or FD EA.
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           payload;
}
std::string ExifOrientation(int orientation) {
    // The explicit lengths are needed because the text holds zero bytes, at which a plain
    // conversion from a literal would stop. The orientation is written as a single byte.
    const std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                             static_cast<char>(orientation) + std::string(6, '\0');
    return Segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}
// Comment segments that bring the JPEG to about `bytes`.
std::string PaddedTo(const std::string& jpeg, std::size_t bytes) {
    std::string comments;
    const std::string filler = Bytes(65000, 9);
    // Whole segments of 65004 bytes are added, so the result reaches the wanted size and passes it
    // by less than one segment. A JPEG already long enough stays as it is.
    while (jpeg.size() + comments.size() < bytes) {
        comments += Segment(0xFE, filler);
    }
    return WithSegments(jpeg, comments);
}

// The JPEG with the size its frame header states changed, its data left as it was.
std::string Claiming(std::string jpeg, int width, int height) {
    // The frame header has its marker, a two-byte length and one byte of precision before the
    // sizes, so the height starts at offset 5 and the width at 7. 9000 is written as 23 28, high
    // byte first.
    const std::size_t frame = jpeg.find("\xFF\xC0");
    EXPECT_NE(frame, std::string::npos);
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height & 0xFF);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

std::pair<int, int> JpegSize(const std::string& jpeg) {
    // Reads just the header, without decoding the picture. An unreadable file gives {0, 0}, so it
    // fails the caller's comparison with both sizes shown.
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int read = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                         jpeg.size(), &width, &height, &subsampling, &colorspace);
    tjDestroy(handle);
    return read == 0 ? std::pair{width, height} : std::pair{0, 0};
}

// What an upload keeps: refused before anything is stored when its content is no picture at all; stored as
// sent otherwise (whatever its extension says), with a copy at most 1280 pixels wide, turned upright, when it
// decodes and is large; the listings then show the copy and link the original.
TEST_F(Posts, ImagesAreCheckedAndLargeOnesGetACopy) {
    struct Case {
        std::string name;
        std::string filename;
        std::string bytes;
        int status;
        std::pair<int, int> copy;  // {0, 0}: none
    };
    // A copy is expected where the picture is wider than 1280: 4000 x 3000 becomes 1280 x 960, and
    // 3000 x 200 becomes 1280 x 85 from 85.33. The turned one is scaled after turning, so 3000 x
    // 1500 counts as 1500 x 3000 and gives 1280 x 2560. The claimed 9000 x 9000 sits on data for
    // 64 x 64, and that file is kept without a copy.
    const std::vector<Case> cases = {
        {"a text file named .jpg", "notes.jpg", "Shopping list: milk, eggs, bread.\n", 400, {0, 0}},
        {"an SVG named .png", "logo.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 400, {0, 0}},
        {"an empty file", "empty.gif", "", 400, {0, 0}},
        {"a small JPEG under a .png name", "photo.png", Jpeg(640, 480), 303, {0, 0}},
        {"an image that cannot be decoded", "broken.jpg", Bytes(5000, 4), 303, {0, 0}},
        {"a WebP is kept as it is",
         "a.webp",
         std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + Bytes(64, 2),
         303,
         {0, 0}},
        {"a 60 MB JPEG", "huge.jpg", PaddedTo(Jpeg(4000, 3000), 60 << 20), 303, {1280, 960}},
        {"a wide PNG", "wide.png", Png(3000, 200), 303, {1280, 85}},
        {"a JPEG that says it has 81 million pixels",
         "claims.jpg",
         Claiming(Jpeg(64, 64), 9000, 9000),
         303,
         {0, 0}},
        {"a JPEG turned a quarter",
         "turned.jpg",
         WithSegments(Jpeg(3000, 1500), ExifOrientation(6)),
         303,
         {1280, 2560}},
    };
    // The volunteer is linked to the admin so that the admin's post also appears on the volunteer
    // dashboard, the second listing checked below.
    const std::int64_t volunteer = app().AddUser("vic@example.org", "pw", 3, "Vic");
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format("INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES ({}, {})",
                                      admin_, volunteer))
                     .err);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows and files of the case before are cleared, since the checks below expect a single
        // address, an exact file list and one image on the page.
        ASSERT_FALSE(app().db().Sql("DELETE FROM post").err);
        for (const auto& file : Files()) {
            fs::remove(Uploads() / file);
        }
        auto r = Send({Content(c.name), Image(c.filename, c.bytes)});
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(
                r.body,
                "This file is not a picture: its content is not a JPEG, PNG, GIF, WebP, AVIF, HEIC, BMP, "
                "TIFF or ICO image.\n");
            EXPECT_EQ(PostRows(), "0");
            EXPECT_EQ(Files(), std::vector<std::string>{});
            continue;
        }
        const std::string stored = app().db().Scalar("SELECT image_url FROM post");
        const std::string name = stored.substr(9);
        const std::string ext = c.filename.substr(c.filename.rfind('.'));
        // A JPEG sent as photo.png keeps .png: the extension follows the file name and not the
        // content.
        EXPECT_TRUE(name.ends_with(ext)) << name;
        EXPECT_EQ(ReadFile(Uploads() / name), c.bytes);
        // The copy replaces the extension and is a JPEG whatever the original was, so "7_123.png"
        // gets "7_123.view.jpg".
        const std::string copyName = name.substr(0, name.rfind('.')) + ".view.jpg";
        const bool copied = c.copy.first != 0;
        // Has to be in the sorted order of Files. The originals with a copy end in .jpg or .png,
        // and both sort before ".view.jpg".
        const std::vector<std::string> kept =
            copied ? std::vector<std::string>{name, copyName} : std::vector<std::string>{name};
        EXPECT_EQ(Files(), kept);
        if (copied) {
            const std::string copy = ReadFile(Uploads() / copyName);
            EXPECT_EQ(JpegSize(copy), c.copy);
            EXPECT_LT(copy.size(), 1U << 20);
        }
        const std::string shown = "/uploads/" + (copied ? copyName : name) + "?t=";
        struct Listing {
            std::string path;
            std::int64_t user;
            std::int64_t role;
        };
        for (const Listing& l :
             {Listing{"/posts", admin_, 1}, Listing{"/volunteer/dashboard", volunteer, 3}}) {
            SCOPED_TRACE(l.path);
            auto page = testhttp::request(app().port(), "GET", l.path, app().Session(l.user, l.role));
            ASSERT_EQ(page.status, 200) << page.body;
            const auto images = Between(page.body, "<img src=\"", "\"");
            ASSERT_EQ(images.size(), 1U);
            EXPECT_TRUE(images[0].starts_with(shown)) << images[0];
            // The opening text takes in "/uploads/", so a found link starts with the file name. It
            // must be that of the original even when the image shown is the copy.
            const auto links = Between(page.body, "<a href=\"/uploads/", "\"");
            ASSERT_EQ(links.size(), 1U);
            EXPECT_TRUE(links[0].starts_with(name + "?t=")) << links[0];
        }
    }
}

// Adds a second admin whose requests carry the same role as the author's. A refusal of his request
// can therefore come only from not owning the post.
class PostChanges : public Posts {
  protected:
    void SetUp() override {
        Posts::SetUp();
        other_ = app().AddUser("bo@example.org", "pw", 1, "Bo");
        ASSERT_NE(other_, 0);
    }

    // Publishes a post with a large image (so with a copy); its id.
    std::string Publish(const std::string& content) {
        // At 2000 pixels the picture is wider than 1280, so a post leaves two files: the original
        // and its copy.
        auto r = Send({Content(content), Image("big.png", Png(2000, 100))});
        EXPECT_EQ(r.status, 303) << r.body;
        return app().db().Scalar("SELECT max(post_id) FROM post");
    }
    std::string Column(const std::string& id, const std::string& column) {
        // NULL is turned into a visible word, which keeps a removed image apart from an empty
        // address. Both arguments go into the SQL unquoted, so id must be a number in text form.
        return app().db().Scalar(
            fmt::format("SELECT COALESCE({}, '<null>') FROM post WHERE post_id = {}", column, id));
    }

    // Sends multipart because an edit may carry a new image. Unlike in Send, the user is always
    // named by the caller and 0 has no special meaning.
    testhttp::Response Edit(std::int64_t user, std::vector<testhttp::Part> parts) {
        auto headers = app().Session(user, 1);
        headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
        return testhttp::request(app().port(), "POST", "/posts/edit", headers,
                                 testhttp::multipart_body(kBoundary, parts));
    }
    // Sends a plain url-encoded form. The id goes in unescaped, which suits the digits passed
    // here.
    testhttp::Response Delete(std::int64_t user, const std::string& id) {
        auto headers = app().Session(user, 1);
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        return testhttp::request(app().port(), "POST", "/posts/delete", headers, "post_id=" + id);
    }

    std::int64_t other_ = 0;
};

testhttp::Part Field(const std::string& name, const std::string& value) {
    return {name, value, "", ""};
}

// Another admin's post, or one that does not exist, answers as missing and nothing changes.
TEST_F(PostChanges, OnlyTheAuthorChangesOrDeletesAPost) {
    const std::string id = Publish("Meet at the library");
    const auto files = Files();
    ASSERT_EQ(files.size(), 2U);
    struct Case {
        std::string name;
        std::function<testhttp::Response()> send;
        int status;
        std::string body;
    };
    // The cases all aim at the same post and none may change it, so they can run one after another
    // against one baseline. An id that is not a number is answered like one that does not exist.
    const std::vector<Case> cases = {
        {"another admin edits",
         [&] {
             return Edit(other_, {Field("post_id", id), Content("mine now")});
         },
         404, "Post not found\n"},
        {"another admin deletes", [&] { return Delete(other_, id); }, 404, "Post not found\n"},
        {"another admin replaces the image",
         [&] {
             return Edit(other_, {Field("post_id", id), Content("x"), Image("a.jpg", Jpeg(64, 64))});
         },
         404, "Post not found\n"},
        {"no such post", [&] { return Delete(admin_, "999999"); }, 404, "Post not found\n"},
        {"no post id",
         [&] {
             return Edit(admin_, {Field("post_id", "one"), Content("x")});
         },
         404, "Post not found\n"},
        {"blank text",
         [&] {
             return Edit(admin_, {Field("post_id", id), Content("  \n")});
         },
         400, "Content cannot be empty\n"},
        {"a text file as the new image",
         [&] {
             return Edit(admin_, {Field("post_id", id), Content("x"), Image("a.jpg", "hello")});
         },
         400,
         "This file is not a picture: its content is not a JPEG, PNG, GIF, WebP, AVIF, HEIC, BMP, TIFF or "
         "ICO "
         "image.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.send();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(Column(id, "content"), "Meet at the library");
        // The same two names must still be there, so a refused image leaves no new file and the
        // old pair is not removed.
        EXPECT_EQ(Files(), files);
    }
}

// The author edits the text, replaces the image (the old file and its copy go), drops it, and deletes the
// post.
TEST_F(PostChanges, TheAuthorEditsAndDeletes) {
    const std::string id = Publish("Meet at the library");
    const std::string first = Column(id, "image_url");

    auto r = Edit(admin_, {Field("post_id", id), Content("Meet at the park")});
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("Location"), "/posts");
    EXPECT_EQ(Column(id, "content"), "Meet at the park");
    // An edit without an image part and without remove_image leaves the stored address alone.
    EXPECT_EQ(Column(id, "image_url"), first);

    r = Edit(admin_, {Field("post_id", id), Content("With a new map"), Image("map.jpg", Jpeg(1600, 900))});
    ASSERT_EQ(r.status, 303) << r.body;
    const std::string second = Column(id, "image_url");
    ASSERT_TRUE(second.ends_with(".jpg")) << second;
    const std::string secondName = second.substr(9);
    // Exactly the new image and its copy, as 1600 pixels is again over the limit. The two files of
    // the first image must be gone. The 4 cuts off ".jpg", which the assertion above has made
    // certain.
    EXPECT_EQ(Files(), (std::vector<std::string>{secondName,
                                                 secondName.substr(0, secondName.size() - 4) + ".view.jpg"}));

    r = Edit(admin_, {Field("post_id", id), Content("No map"), Field("remove_image", "1")});
    ASSERT_EQ(r.status, 303) << r.body;
    // Dropping the image stores NULL, whereas a post created without one stores an empty string.
    EXPECT_EQ(Column(id, "image_url"), "<null>");
    EXPECT_EQ(Files(), std::vector<std::string>{});

    const std::string kept = Publish("Another one");
    r = Delete(admin_, kept);
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("Location"), "/posts");
    // The edited post remains, so the deletion took the one row it named.
    EXPECT_EQ(PostRows(), "1");
    // The remaining post has no image by now, so an empty directory shows that the deleted post's
    // original and copy both went.
    EXPECT_EQ(Files(), std::vector<std::string>{});
    auto listed = List();
    EXPECT_NE(listed.body.find("No map"), std::string::npos);
    EXPECT_EQ(listed.body.find("Another one"), std::string::npos);
}

}  // namespace
