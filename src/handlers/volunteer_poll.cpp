#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/utf8.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/questions.h"
#include "handlers/session_user.h"
#include "handlers/visits.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/polls.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// A yes/no answer: exactly "true" or "false", anything else is no answer.
std::optional<bool> pollAnswer(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

// A count: an optional sign and decimal digits, nothing else; anything else counts 0. Beyond the range it
// stops at the bound.
std::int64_t pollCount(std::string_view text) {
    return base::ParseInt(text, base::IntForm{.plus = true, .saturate = true}).value_or(0);
}

void showPollForm(web::ResponseWriter& w, web::Request& r, const std::string& userName) {
    const std::string addressID(r.query().get("address_id"));
    if (addressID.empty()) {
        web::Error(w, "Address ID required", 400);
        return;
    }
    logging::Stdout(addressID + "0");

    auto found = models::FindPollAddress(*models::DB, addressID);
    if (!found || found->holder != GetCurrentUserID(w, r)) {
        web::Error(w, "Address not found", 404);
        return;
    }

    auto poll = models::EnsurePoll(*models::DB, addressID, found->holder);
    if (!poll) {
        if (poll.error().step == models::PollStep::Create) {
            logging::Print(fmt::format("Failed to create poll: {}", poll.error().error));
            web::Error(w, "Failed to create poll", 500);
        } else {
            logging::Print(fmt::format("Database error: {}", poll.error().error));
            web::Error(w, "Database error", 500);
        }
        return;
    }

    tmpl::Map data = PollPageData("Poll Questions", "appointments", userName);
    data.set("PollID", *poll);
    data.set("AddressID", addressID);
    data.set("Address", found->address);
    data.set("PageIcon", "fas fa-poll");
    utils::Render(w, "volunteer/poll_form.html", data);
}

// The browser makes 32 hex digits; far longer ids would not fit the key's index.
constexpr std::size_t kSubmissionIDLimit = 128;

void savePollResponse(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    models::PollAnswer answer;
    answer.pollID = std::string(form.get("poll_id"));
    answer.postalCode = std::string(form.get("postal_code"));
    answer.thoughts = std::string(form.get("question5_thoughts"));
    answer.votedBefore = pollAnswer(form.get("question1_voted_before"));
    answer.voteAgain = pollAnswer(form.get("question2_vote_again"));
    answer.lawnSigns = pollCount(form.get("question3_lawn_signs"));
    answer.bannerSigns = pollCount(form.get("question4_banner_signs"));
    // Where it was recorded, when the volunteer let the browser say: fields the form sends only then.
    auto position = ReadPosition(form);
    if (!position) {
        web::Error(w, position.error(), 400);
        return;
    }
    answer.position = *position;

    // Only a poll row of the signed-in user takes answers. A poll id is an optional sign and decimal digits
    // within the 64-bit range, so a number beyond the key's range names no row instead of failing the
    // statement.
    const std::optional<std::int64_t> key = base::ParseInt(answer.pollID, base::IntForm{.plus = true});
    if (!key) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    auto owned = models::PollOwnedBy(*models::DB, *key, GetCurrentUserID(w, r));
    if (!owned) {
        web::Error(w, "Failed to save poll response", 500);
        return;
    }
    if (!*owned) {
        web::Error(w, "Invalid form", 400);
        return;
    }

    // Text the database cannot store would fail the insert, and the outbox sends an answer again for as long
    // as it fails that way.
    const std::string submissionID(form.get("submission_id"));
    if (submissionID.size() > kSubmissionIDLimit || !base::IsStorableText(submissionID) ||
        !base::IsStorableText(answer.postalCode) || !base::IsStorableText(answer.thoughts)) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    // The extra questions' answers are checked before anything is stored: a refused one stores neither them
    // nor the response.
    auto extra = ReadExtraAnswers(form, GetCurrentUserID(w, r));
    if (!extra) {
        if (extra.error().refusal.empty()) {
            web::Error(w, "Failed to save poll response", 500);
        } else {
            web::Error(w, extra.error().refusal, 400);
        }
        return;
    }
    answer.extra = std::move(*extra);
    if (auto stored = models::StoreResponse(*models::DB, answer, submissionID); !stored) {
        logging::Stdout(stored.error().message);
        web::Error(w, "Failed to save poll response", 500);
        return;
    }
    web::Redirect(w, r, "/volunteer/Addresses", 303);
}

}  // namespace

void PollHandler(web::ResponseWriter& w, web::Request& r) {
    // The form's and the answer's statements run on one connection, the transaction among them.
    pg::Pool::Hold held(*models::DB);
    const std::string userName = GetCurrentUserName(r).value_or("");
    if (r.method == "GET") {
        showPollForm(w, r, userName);
    } else if (r.method == "POST") {
        savePollResponse(w, r);
    }
}

}  // namespace handlers
