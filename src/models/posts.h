#pragma once

// The posts board: the posts an admin writes and the listings that show them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "pg/pool.h"

namespace models {

// The posts of a listing, newest first, and the errors of the rows that could not be read and were left out.
struct PostListing {
    std::vector<Post> posts;
    std::vector<pg::Error> unreadable;
};

// The admin's own posts.
pg::Result<PostListing> ListAuthorPosts(pg::Pool& db, std::int64_t authorID);

// The posts of the admins the volunteer is linked to.
pg::Result<PostListing> ListVolunteerPosts(pg::Pool& db, std::int64_t volunteerID);

// Stores a post; imageURL is empty when it has no image.
pg::Result<void> CreatePost(pg::Pool& db, std::int64_t authorID, const std::string& content,
                            const std::string& imageURL);

// A change to the author's own post. Each answers the image address the post had ("" for none), or nothing
// when the author has no such post (another admin's post is as missing as one never written).
//
// UpdatePost stores the new text, and the image address `image` when it is given ("" drops the image).
pg::Result<std::optional<std::string>> UpdatePost(pg::Pool& db, std::int64_t postID, std::int64_t authorID,
                                                  const std::string& content,
                                                  const std::optional<std::string>& image);
pg::Result<std::optional<std::string>> DeletePost(pg::Pool& db, std::int64_t postID, std::int64_t authorID);

}  // namespace models
