/*
 * Decides which navigation a role sees and loads posts for the listing pages. When fetchPosts
 * gives no value it has already replied, so the caller must stop; an empty vector means the query
 * ran but gave no readable post.
 */
#include "handlers/handlers.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "models/db.h"
#include "web/replies.h"

namespace handlers {

NavFlags getNavFlags(std::int64_t role) {
    // A role outside 1 to 3 gets neither menu.
    return {role == 1, role == 2 || role == 3};
}

std::optional<std::vector<models::Post>> fetchPosts(web::ResponseWriter& w, std::string_view sql,
                                                    std::int64_t userID) {
    auto rows = models::DB->Query(sql, {userID});
    if (!rows) {
        logging::Stdout(fmt::format("Database query error: {}\n", rows.error()));
        web::Error(w, "Failed to fetch posts", 500);
        return std::nullopt;
    }
    std::vector<models::Post> posts;
    for (const pg::Row& row : *rows) {
        models::Post post;
        // The statement passed in must select these six columns in this order.
        if (auto scanned = row.Scan(post.PostID, post.AuthorID, post.AuthorName, post.Content, post.ImageURL,
                                    post.CreatedAt);
            !scanned) {
            logging::Stdout(fmt::format("Row scan error: {}\n", scanned.error()));
            continue;
        }
        posts.push_back(std::move(post));
    }
    return posts;
}

}  // namespace handlers
