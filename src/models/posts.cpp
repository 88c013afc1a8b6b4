/*
 * Reads and changes the rows of the posts board. Both listings run through ListPosts and differ
 * only in their statement; a row that can't be read is left out and its error kept. Update and
 * delete name the post and its author in the WHERE clause, so ownership is decided by the
 * statement itself, and formerImage turns the row they return into the image address the post had.
 */
#include "models/posts.h"

#include <string_view>
#include <utility>

namespace models {
namespace {

// Both listings read the columns of Post in this order ($1 = the user id).
constexpr const char* kAuthorPosts =
    "SELECT p.post_id, p.author_id, u.first_name || ' ' || u.last_name AS author_name, p.content, "
    "COALESCE(p.image_url, '') as image_url, p.created_at FROM post p JOIN users u ON p.author_id = "
    "u.user_id WHERE p.author_id = $1 ORDER BY p.created_at DESC";

// The link is followed from the volunteer to the admin, whose id has to be the post's author.
constexpr const char* kVolunteerPosts =
    "SELECT p.post_id, p.author_id, u.first_name || ' ' || u.last_name AS author_name, p.content, "
    "COALESCE(p.image_url, '') as image_url, p.created_at FROM post p JOIN users u ON p.author_id = "
    "u.user_id JOIN admin_volunteers x ON u.user_id = x.admin_id WHERE x.volunteer_id = $1 ORDER BY "
    "p.created_at DESC";

constexpr const char* kInsertPost = "INSERT INTO post (author_id, content, image_url) VALUES ($1, $2, $3)";

// The row as it was is read beside the one updated, for the address of the image it replaces.
constexpr const char* kUpdatePost =
    "UPDATE post p SET content = $3, image_url = CASE WHEN $4::boolean THEN NULLIF($5::text, '') ELSE "
    "p.image_url END FROM post old WHERE p.post_id = $1 AND p.author_id = $2 AND old.post_id = p.post_id "
    "RETURNING COALESCE(old.image_url, '')";

// RETURNING on a delete gives the row as it was, so the old row need not be joined in as it is for
// the update.
constexpr const char* kDeletePost =
    "DELETE FROM post WHERE post_id = $1 AND author_id = $2 RETURNING COALESCE(image_url, '')";

// Keeps three outcomes apart: a row gives its address, which may be "", no row gives nullopt, and
// another error is passed on. A caller must not take "" for a missing post.
pg::Result<std::optional<std::string>> formerImage(pg::RowResult row) {
    std::string image;
    if (auto scanned = row.Scan(image); !scanned) {
        if (scanned.error().IsNoRows()) {
            return std::optional<std::string>();
        }
        return pg::Fail(std::move(scanned.error()));
    }
    return std::optional<std::string>(std::move(image));
}

// The statement has to take the user id as its one parameter and select six columns in the order
// scanned below.
pg::Result<PostListing> ListPosts(pg::Pool& db, std::string_view sql, std::int64_t userID) {
    auto rows = db.Query(sql, {userID}, pg::Effect::ReadsOnly);
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    PostListing listing;
    for (const pg::Row& row : *rows) {
        Post post;
        if (auto scanned = row.Scan(post.PostID, post.AuthorID, post.AuthorName, post.Content, post.ImageURL,
                                    post.CreatedAt);
            !scanned) {
            listing.unreadable.push_back(std::move(scanned.error()));
            continue;
        }
        listing.posts.push_back(std::move(post));
    }
    return listing;
}

}  // namespace

pg::Result<PostListing> ListAuthorPosts(pg::Pool& db, std::int64_t authorID) {
    return ListPosts(db, kAuthorPosts, authorID);
}

pg::Result<PostListing> ListVolunteerPosts(pg::Pool& db, std::int64_t volunteerID) {
    return ListPosts(db, kVolunteerPosts, volunteerID);
}

pg::Result<void> CreatePost(pg::Pool& db, std::int64_t authorID, const std::string& content,
                            const std::string& imageURL) {
    if (auto inserted = db.Exec(kInsertPost, {authorID, content, imageURL}); !inserted) {
        return pg::Fail(std::move(inserted.error()));
    }
    return {};
}

pg::Result<std::optional<std::string>> UpdatePost(pg::Pool& db, std::int64_t postID, std::int64_t authorID,
                                                  const std::string& content,
                                                  const std::optional<std::string>& image) {
    // The flag says whether to touch the image at all. With nullopt it is false and the old
    // address stays; with "" it is true and NULLIF stores NULL; with an address it is true and the
    // address is stored.
    return formerImage(db.QueryRow(kUpdatePost, {postID, authorID, content, image.has_value(), image}));
}

pg::Result<std::optional<std::string>> DeletePost(pg::Pool& db, std::int64_t postID, std::int64_t authorID) {
    return formerImage(db.QueryRow(kDeletePost, {postID, authorID}));
}

}  // namespace models
