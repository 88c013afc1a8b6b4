#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file_store.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/uploads.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/posts.h"
#include "models/records.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/images.h"
#include "utils/render.h"
#include "web/replies.h"
#include "web/spool.h"

namespace handlers {
namespace {

// File parts beyond this stay on disk while the form is parsed.
constexpr std::int64_t kPostMemory = 10 << 20;
constexpr std::string_view kUploadsPrefix = "/uploads/";
constexpr std::array<std::string_view, 5> kImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
// Attempts at a fresh name when another upload took the one formed from the clock.
constexpr int kNameAttempts = 1000;

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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

// The image of the form, if it carries one.
const web::FilePart* imagePart(const web::Request& r) {
    const web::MultipartForm* form = r.multipart_form();
    if (form == nullptr) {
        return nullptr;
    }
    auto it = form->files.find("image");
    return it == form->files.end() || it->second.empty() ? nullptr : &it->second.front();
}

struct SavedImage {
    std::string name;  // below the upload directory
    std::string path;
};

// Where keeping an image failed; each has its own answer.
enum class UploadStep { Type, NotImage, Read, Directory, Create, Copy };

struct UploadFailure {
    UploadStep step;
    std::string reason;  // for the log
};

// Stores the image as "<user>_<nanoseconds><ext>" in the upload directory, never over an existing file: a
// name already taken (two uploads of one user in one tick of the clock) is formed again from a fresh reading.
// A file that could not be written whole is removed, so no post points at half an image. A file whose content
// opens like no picture format at all is refused before anything is written; one that does is kept as sent
// (browsers show a JPEG named .png), and the listings' smaller copy is made beside it when it can be decoded.
base::Result<SavedImage, UploadFailure> saveImage(const web::FilePart& part, std::int64_t userID) {
    const std::string ext = lowerExtension(part.filename);
    if (!allowedExtension(ext)) {
        return base::Fail(UploadFailure{UploadStep::Type, ""});
    }
    std::array<char, utils::kSignatureBytes> head{};
    web::SpoolReader reader = part.open();
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = reader.read(head.data() + got, head.size() - got);
        if (!n) {
            return base::Fail(UploadFailure{UploadStep::Read, n.error()});
        }
        if (*n == 0) {
            break;
        }
        got += *n;
    }
    if (!utils::HasImageSignature(std::string_view(head.data(), got))) {
        return base::Fail(UploadFailure{UploadStep::NotImage, ""});
    }
    const base::FileStore store(UploadsDir(), 0755, 0666);
    if (auto made = store.MakeDir(); !made) {
        return base::Fail(UploadFailure{UploadStep::Directory, std::move(made.error().message)});
    }
    auto created = store.Create(fmt::format("{}_{}{}", userID, unixNanos(), ext));
    for (int attempt = 1; !created && created.error().code == EEXIST && attempt < kNameAttempts; ++attempt) {
        created = store.Create(fmt::format("{}_{}{}", userID, unixNanos(), ext));
    }
    if (!created) {
        return base::Fail(UploadFailure{UploadStep::Create, std::move(created.error().message)});
    }
    SavedImage saved{created->name, created->path};
    if (auto written = base::FileStore::Write(std::move(*created), [&](int fd) { return part.copy_to(fd); });
        !written) {
        return base::Fail(UploadFailure{UploadStep::Copy, std::move(written.error().message)});
    }
    // An image this server cannot decode is kept and shown as it is, as before copies were made.
    (void)utils::MakeViewCopy(UploadsDir(), saved.name);
    return saved;
}

// Removes an uploaded image and its smaller copy, as a post that named it is deleted or given another.
void removeImage(std::string_view imageURL) {
    if (!imageURL.starts_with(kUploadsPrefix)) {
        return;
    }
    const std::string_view name = imageURL.substr(kUploadsPrefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return;
    }
    const base::FileStore store(UploadsDir(), 0755, 0666);
    for (const std::string& file : {std::string(name), utils::ViewCopyName(name)}) {
        if (::unlink(store.PathOf(file).c_str()) != 0 && errno != ENOENT) {
            logging::Stdout(fmt::format("Error removing image {}: {}\n", file, std::strerror(errno)));
        }
    }
}

void answerUploadFailure(web::ResponseWriter& w, const UploadFailure& failure) {
    switch (failure.step) {
        case UploadStep::Type:
            web::Error(w, "Invalid file type. Only images allowed.", 400);
            return;
        case UploadStep::NotImage:
            web::Error(w,
                       "This file is not a picture: its content is not a JPEG, PNG, GIF, WebP, AVIF, HEIC, "
                       "BMP, TIFF "
                       "or ICO image.",
                       400);
            return;
        case UploadStep::Read:
            logging::Stdout(fmt::format("Error reading upload: {}\n", failure.reason));
            web::Error(w, "Failed to save file", 500);
            return;
        case UploadStep::Directory:
            logging::Stdout(fmt::format("Error creating upload directory: {}\n", failure.reason));
            web::Error(w, "Unable to create upload directory", 500);
            return;
        case UploadStep::Create:
            logging::Stdout(fmt::format("Error creating file: {}\n", failure.reason));
            web::Error(w, "Unable to save file", 500);
            return;
        case UploadStep::Copy:
            logging::Stdout(fmt::format("Error copying file: {}\n", failure.reason));
            web::Error(w, "Failed to save file", 500);
            return;
    }
}

void createPost(web::ResponseWriter& w, web::Request& r, std::int64_t userID) {
    if (auto parsed = r.parse_multipart_form(kPostMemory); !parsed) {
        logging::Stdout(fmt::format("Error parsing form: {}\n", parsed.error()));
        web::Error(w, "Invalid form", 400);
        return;
    }
    const std::string content = r.form_value("content");
    if (base::IsBlank(content)) {
        web::Error(w, "Content cannot be empty", 400);
        return;
    }

    std::string imageURL;
    std::optional<SavedImage> saved;
    if (const web::FilePart* part = imagePart(r)) {
        auto image = saveImage(*part, userID);
        if (!image) {
            answerUploadFailure(w, image.error());
            return;
        }
        saved = std::move(*image);
        imageURL = "/uploads/" + saved->name;
        logging::Stdout(fmt::format("Image saved at: {}\n", imageURL));
    }

    if (auto inserted = models::CreatePost(*models::DB, userID, content, imageURL); !inserted) {
        logging::Stdout(fmt::format("Database error: {}\n", inserted.error()));
        if (saved) {
            removeImage(imageURL);
        }
        web::Error(w, "Failed to create post", 500);
        return;
    }
    logging::Stdout(fmt::format("Post created successfully with image: {}\n", imageURL));
    web::Redirect(w, r, "/posts", 303);
}

void listPosts(web::ResponseWriter& w, web::Request& r, std::int64_t role) {
    // The page's statements run on one connection, given back before the page is rendered.
    pg::Pool::Hold held(*models::DB);
    const std::string userName = GetCurrentUserName(r).value_or("");
    const std::int64_t userID = GetCurrentUserID(w, r);
    auto fetched = fetchPosts(w, models::ListAuthorPosts(*models::DB, userID));
    if (!fetched) {
        return;
    }
    held.End();
    std::vector<models::Post>& posts = *fetched;
    // A fresh address on every load, so a browser never shows a cached image for a replaced file.
    for (models::Post& post : posts) {
        if (!post.ImageURL.empty()) {
            post.ImageURL += fmt::format("?t={}", unixNanos());
            logging::Stdout(fmt::format("Post {} image URL: {}\n", post.PostID, post.ImageURL));
        }
    }

    logging::Stdout(fmt::format("Rendering {} posts\n", posts.size()));
    tmpl::Map data = PostsPageData("Posts", "posts", role, userName);
    data.set("Posts", tmpl::Value::list_of(posts, [](const models::Post& post) { return post.to_value(); }));
    utils::Render(w, "posts.html", data);
}

}  // namespace

std::string UploadsDir() {
    return utils::UploadsDir();
}

void PostsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t userID = r.int_value("user_id").value_or(0);
    const std::int64_t role = r.int_value("user_role").value_or(0);
    if (r.method == "POST") {
        createPost(w, r, userID);
        return;
    }
    listPosts(w, r, role);
}

void PostEditHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/posts", 303);
        return;
    }
    const std::int64_t userID = r.int_value("user_id").value_or(0);
    if (auto parsed = r.parse_multipart_form(kPostMemory); !parsed) {
        logging::Stdout(fmt::format("Error parsing form: {}\n", parsed.error()));
        web::Error(w, "Invalid form", 400);
        return;
    }
    const auto postID = base::ParseInt(r.form_value("post_id"));
    if (!postID) {
        web::Error(w, "Post not found", 404);
        return;
    }
    const std::string content = r.form_value("content");
    if (base::IsBlank(content)) {
        web::Error(w, "Content cannot be empty", 400);
        return;
    }
    std::optional<std::string> image;
    if (const web::FilePart* part = imagePart(r)) {
        auto saved = saveImage(*part, userID);
        if (!saved) {
            answerUploadFailure(w, saved.error());
            return;
        }
        image = "/uploads/" + saved->name;
    } else if (r.form_value("remove_image") == "1") {
        image = "";
    }
    auto updated = models::UpdatePost(*models::DB, *postID, userID, content, image);
    if (!updated || !*updated) {
        if (image) {
            removeImage(*image);
        }
        if (!updated) {
            logging::Stdout(fmt::format("Database error: {}\n", updated.error()));
            web::Error(w, "Failed to update post", 500);
        } else {
            web::Error(w, "Post not found", 404);
        }
        return;
    }
    if (image && **updated != *image) {
        removeImage(**updated);
    }
    logging::Stdout(fmt::format("Post {} updated\n", *postID));
    web::Redirect(w, r, "/posts", 303);
}

void PostDeleteHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/posts", 303);
        return;
    }
    const std::int64_t userID = r.int_value("user_id").value_or(0);
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const auto postID = base::ParseInt(r.form_value("post_id"));
    if (!postID) {
        web::Error(w, "Post not found", 404);
        return;
    }
    auto deleted = models::DeletePost(*models::DB, *postID, userID);
    if (!deleted) {
        logging::Stdout(fmt::format("Database error: {}\n", deleted.error()));
        web::Error(w, "Failed to delete post", 500);
        return;
    }
    if (!*deleted) {
        web::Error(w, "Post not found", 404);
        return;
    }
    removeImage(**deleted);
    logging::Stdout(fmt::format("Post {} deleted\n", *postID));
    web::Redirect(w, r, "/posts", 303);
}

}  // namespace handlers
