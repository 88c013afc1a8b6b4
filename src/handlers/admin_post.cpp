#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/records.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// File parts beyond this stay on disk while the form is parsed.
constexpr std::int64_t kPostMemory = 10 << 20;
constexpr std::string_view kUploadDir = "uploads";
constexpr std::array<std::string_view, 5> kImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
// Attempts at a fresh name when another upload took the one formed from the clock.
constexpr int kNameAttempts = 1000;

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The code point at s[i] and its length in bytes; invalid UTF-8 reads as one byte that is no space.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) {
        return b0;
    }
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > s.size()) {
        return 0xFFFD;
    }
    char32_t cp = b0 & (0x7F >> need);
    for (std::size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    len = need;
    return cp;
}

// White space as Unicode defines it, the ASCII controls \t \n \v \f \r included.
bool isSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Whether nothing is left once leading and trailing white space is removed.
bool isBlank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        if (!isSpace(decodeAt(s, i, len))) {
            return false;
        }
        i += len;
    }
    return true;
}

// The extension of a file name, dot included, lower-cased; "" when its final element has no dot.
std::string lowerExtension(std::string_view filename) {
    if (const std::size_t slash = filename.rfind('/'); slash != std::string_view::npos) {
        filename.remove_prefix(slash + 1);
    }
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    return base::lower(filename.substr(dot));
}

bool allowedExtension(std::string_view ext) {
    for (std::string_view allowed : kImageExtensions) {
        if (ext == allowed) {
            return true;
        }
    }
    return false;
}

std::string sysError(std::string_view op, std::string_view path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Makes the upload directory unless it is there already.
web::Err makeUploadDir() {
    const std::string dir(kUploadDir);
    if (::mkdir(dir.c_str(), 0755) == 0) {
        return std::nullopt;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return sysError("mkdir", dir, err == EEXIST ? ENOTDIR : err);
}

struct CreatedFile {
    base::Fd fd;
    std::string name;  // below the upload directory
    std::string path;
};

// Creates "<user>_<nanoseconds><ext>" in the upload directory, never over an existing file: a name already
// taken (two uploads of one user in one tick of the clock) is formed again from a fresh reading.
web::Err createImageFile(std::int64_t userID, std::string_view ext, CreatedFile& out) {
    int err = 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        out.name = fmt::format("{}_{}{}", userID, unixNanos(), ext);
        out.path = fmt::format("{}/{}", kUploadDir, out.name);
        out.fd.reset(::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.fd) {
            return std::nullopt;
        }
        err = errno;
        if (err != EEXIST) {
            break;
        }
    }
    return sysError("open", out.path, err);
}

// Writes the part into the file and closes it; on failure the file is removed, so no post points at half an
// image.
web::Err saveImage(const web::FilePart& part, CreatedFile& file) {
    web::Err err = part.copy_to(file.fd.get());
    // Closed here rather than by the owner: a failed close can mean the bytes never reached the disk.
    if (::close(file.fd.release()) != 0 && !err) {
        err = sysError("close", file.path, errno);
    }
    if (err) {
        ::unlink(file.path.c_str());
    }
    return err;
}

void createPost(web::ResponseWriter& w, web::Request& r, std::int64_t userID) {
    if (web::Err err = r.parse_multipart_form(kPostMemory)) {
        logging::Stdout(fmt::format("Error parsing form: {}\n", *err));
        web::Error(w, "Invalid form", 400);
        return;
    }
    const std::string content = r.form_value("content");
    if (isBlank(content)) {
        web::Error(w, "Content cannot be empty", 400);
        return;
    }

    std::string imageURL;
    const web::FilePart* part = nullptr;
    if (web::Err err = r.form_file("image", part); err && *err != "http: no such file") {
        logging::Stdout(fmt::format("Error getting file: {}\n", *err));
        part = nullptr;
    }
    std::string savedPath;
    if (part != nullptr) {
        const std::string ext = lowerExtension(part->filename);
        if (!allowedExtension(ext)) {
            web::Error(w, "Invalid file type. Only images allowed.", 400);
            return;
        }
        if (web::Err err = makeUploadDir()) {
            logging::Stdout(fmt::format("Error creating upload directory: {}\n", *err));
            web::Error(w, "Unable to create upload directory", 500);
            return;
        }
        CreatedFile file;
        if (web::Err err = createImageFile(userID, ext, file)) {
            logging::Stdout(fmt::format("Error creating file: {}\n", *err));
            web::Error(w, "Unable to save file", 500);
            return;
        }
        if (web::Err err = saveImage(*part, file)) {
            logging::Stdout(fmt::format("Error copying file: {}\n", *err));
            web::Error(w, "Failed to save file", 500);
            return;
        }
        savedPath = file.path;
        imageURL = "/uploads/" + file.name;
        logging::Stdout(fmt::format("Image saved at: {}\n", imageURL));
    }

    auto inserted = models::DB->Exec("INSERT INTO post (author_id, content, image_url) VALUES ($1, $2, $3)",
                                     {userID, content, imageURL});
    if (!inserted) {
        logging::Stdout(fmt::format("Database error: {}\n", inserted.error()));
        if (!savedPath.empty()) {
            ::unlink(savedPath.c_str());
        }
        web::Error(w, "Failed to create post", 500);
        return;
    }
    logging::Stdout(fmt::format("Post created successfully with image: {}\n", imageURL));
    web::Redirect(w, r, "/posts", 303);
}

void listPosts(web::ResponseWriter& w, web::Request& r, std::int64_t role) {
    const std::string userName = models::GetCurrentUserName(r).value_or("");
    const std::int64_t userID = models::GetCurrentUserID(w, r);
    auto fetched = fetchPosts(
        w,
        "SELECT p.post_id, p.author_id, u.first_name || ' ' || u.last_name AS author_name, p.content, "
        "COALESCE(p.image_url, '') as image_url, p.created_at FROM post p JOIN users u ON p.author_id = "
        "u.user_id WHERE p.author_id = $1 ORDER BY p.created_at DESC",
        userID);
    if (!fetched) {
        return;
    }
    std::vector<models::Post>& posts = *fetched;
    // A fresh address on every load, so a browser never shows a cached image for a replaced file.
    for (models::Post& post : posts) {
        if (!post.ImageURL.empty()) {
            post.ImageURL += fmt::format("?t={}", unixNanos());
            logging::Stdout(fmt::format("Post {} image URL: {}\n", post.PostID, post.ImageURL));
        }
    }

    const NavFlags nav = getNavFlags(role);
    logging::Stdout(fmt::format("Rendering {} posts\n", posts.size()));
    tmpl::Map data;
    data.set("Title", "Posts");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", nav.ShowAdminNav);
    data.set("ShowVolunteerNav", nav.ShowVolunteerNav);
    data.set("UserName", userName);
    data.set("Posts", tmpl::Value::list_of(posts, [](const models::Post& post) { return post.to_value(); }));
    data.set("ActiveSection", "posts");
    utils::Render(w, "posts.html", data);
}

}  // namespace

void PostsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t userID = r.int_value("user_id").value_or(0);
    const std::int64_t role = r.int_value("user_role").value_or(0);
    if (r.method == "POST") {
        createPost(w, r, userID);
        return;
    }
    listPosts(w, r, role);
}

}  // namespace handlers
