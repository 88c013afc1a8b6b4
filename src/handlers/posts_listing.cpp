/*
 * Unpacks a posts query for a handler; a failed query is logged and answered here with a 500, so
 * on nullopt the caller must write nothing more.
 */
#include "handlers/handlers.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "web/replies.h"

namespace handlers {

std::optional<std::vector<models::Post>> fetchPosts(web::ResponseWriter& w,
                                                    pg::Result<models::PostListing> listing) {
    if (!listing) {
        logging::Stdout(fmt::format("Database query error: {}\n", listing.error()));
        web::Error(w, "Failed to fetch posts", 500);
        return std::nullopt;
    }
    // Rows that could not be read are logged and left out; the page still gets the others.
    for (const pg::Error& unreadable : listing->unreadable) {
        logging::Stdout(fmt::format("Row scan error: {}\n", unreadable));
    }
    return std::move(listing->posts);
}

}  // namespace handlers
