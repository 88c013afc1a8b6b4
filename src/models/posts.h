#pragma once

// The posts board: the posts an admin writes and the listings that show them.

#include <cstdint>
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

}  // namespace models
