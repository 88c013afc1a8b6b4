#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

// Advisory-lock kind of the poll row. Every lock of the application is the two-key form (kind, id), one kind
// per purpose, so purposes never share a key. The poll row of (address, user) is guarded by its address
// alone: that covers every user at the address, costs no second lock and so cannot deadlock.
constexpr int kPollAddressLock = 3;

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

// A count: an optional sign and decimal digits, nothing else; anything else counts 0.
std::int64_t pollCount(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return 0;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
    }
    // Parsed with its sign, so the lowest value reads exactly; beyond the range it stops at the bound.
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return value;
}

// The poll row of the address and user, made on the first visit. The lookup and the insert share a
// transaction under the address's lock, so two first visits at once make one row.
void showPollForm(web::ResponseWriter& w, web::Request& r, const std::string& userName) {
    const std::string addressID(r.query().get("address_id"));
    if (addressID.empty()) {
        web::Error(w, "Address ID required", 400);
        return;
    }
    logging::Stdout(addressID + "0");

    std::string address;
    std::int64_t holder = 0;
    auto found = models::DB
                     ->QueryRow(
                         "SELECT a.address, ap.user_id FROM appointment AS ap JOIN address_database a ON "
                         "a.address_id = ap.address_id WHERE ap.address_id = $1",
                         {addressID})
                     .Scan(address, holder);
    if (!found || holder != models::GetCurrentUserID(w, r)) {
        web::Error(w, "Address not found", 404);
        return;
    }

    std::int64_t pollID = 0;
    bool creating = false;
    auto made = models::DB->InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (auto locked = tx.Exec("SELECT pg_advisory_xact_lock($1, $2)", {kPollAddressLock, addressID});
            !locked) {
            return pg::Fail(locked.error());
        }
        auto existing = tx.QueryRow("SELECT poll_id FROM poll WHERE address_id = $1 AND user_id = $2",
                                    {addressID, holder})
                            .Scan(pollID);
        if (existing || !existing.error().IsNoRows()) {
            return existing;
        }
        creating = true;
        return tx
            .QueryRow(
                "INSERT INTO poll (user_id, address_id, poll_title, poll_description, is_active) VALUES "
                "($1, $2, 'Door-to-Door Poll', 'Campaign polling questions', true) RETURNING poll_id",
                {holder, addressID})
            .Scan(pollID);
    });
    if (!made) {
        if (creating) {
            logging::Print(fmt::format("Failed to create poll: {}", made.error()));
            web::Error(w, "Failed to create poll", 500);
        } else {
            logging::Print(fmt::format("Database error: {}", made.error()));
            web::Error(w, "Database error", 500);
        }
        return;
    }

    tmpl::Map data;
    data.set("Title", "Poll Questions");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("UserName", userName);
    data.set("ActiveSection", "appointments");
    data.set("PollID", pollID);
    data.set("AddressID", addressID);
    data.set("Address", address);
    data.set("PageIcon", "fas fa-poll");
    utils::Render(w, "volunteer/poll_form.html", data);
}

// A poll id as the form may send it: an optional sign and decimal digits within the 64-bit range.
std::optional<std::int64_t> pollKey(std::string_view text) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

constexpr const char* kInsertResponse =
    "INSERT INTO poll_response ( poll_id, respondent_postal_code, question1_voted_before, "
    "question2_vote_again, question3_lawn_signs, question4_banner_signs, question5_thoughts ) VALUES "
    "($1, $2, "
    "$3, $4, $5, $6, $7)";

// The browser makes 32 hex digits; far longer ids would not fit the key's index.
constexpr std::size_t kSubmissionIDLimit = 128;

pg::Result<void> storeResponse(const pg::Params& answer) {
    auto stored = models::DB->Exec(kInsertResponse, answer);
    if (!stored) {
        return pg::Fail(stored.error());
    }
    return {};
}

// A form sent again (its answer was lost on the way back) carries the id of the first send: the id is
// claimed and the response stored in one transaction, so a repeat, even a simultaneous one, stores nothing.
// Without the submissions table every send is stored, as without an id.
pg::Result<void> storeResponseOnce(const std::string& submissionID, const pg::Params& answer) {
    bool noTable = false;
    auto stored = models::DB->InTx([&](pg::Tx& tx) -> pg::Result<void> {
        auto claimed = tx.Exec(
            "INSERT INTO poll_submission (submission_id) VALUES ($1) ON CONFLICT DO NOTHING", {submissionID});
        if (!claimed) {
            noTable = claimed.error().sqlstate == "42P01";
            return pg::Fail(claimed.error());
        }
        if (*claimed == 0) {
            return {};
        }
        std::int64_t responseID = 0;
        if (auto inserted = tx.QueryRow(std::string(kInsertResponse) + " RETURNING poll_response_id", answer)
                                .Scan(responseID);
            !inserted) {
            return inserted;
        }
        auto recorded = tx.Exec("UPDATE poll_submission SET response_id = $1 WHERE submission_id = $2",
                                {responseID, submissionID});
        if (!recorded) {
            return pg::Fail(recorded.error());
        }
        return {};
    });
    if (stored || !noTable) {
        return stored;
    }
    static std::once_flag warned;
    std::call_once(
        warned, [] { logging::Print("Poll submissions table missing: resent answers may be stored twice"); });
    return storeResponse(answer);
}

void savePollResponse(web::ResponseWriter& w, web::Request& r) {
    if (r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const std::string pollID(form.get("poll_id"));
    const std::string postalCode(form.get("postal_code"));
    const std::string thoughts(form.get("question5_thoughts"));
    const std::optional<bool> votedBefore = pollAnswer(form.get("question1_voted_before"));
    const std::optional<bool> voteAgain = pollAnswer(form.get("question2_vote_again"));
    const std::int64_t lawnSigns = pollCount(form.get("question3_lawn_signs"));
    const std::int64_t bannerSigns = pollCount(form.get("question4_banner_signs"));

    // Only a poll row of the signed-in user takes answers. The id is compared as a bigint, so a number
    // beyond the key's range names no row instead of failing the statement.
    const std::optional<std::int64_t> key = pollKey(pollID);
    if (!key) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    std::int64_t owned = 0;
    auto owner = models::DB
                     ->QueryRow("SELECT count(*) FROM poll WHERE poll_id = $1::bigint AND user_id = $2",
                                {*key, models::GetCurrentUserID(w, r)})
                     .Scan(owned);
    if (!owner) {
        web::Error(w, "Failed to save poll response", 500);
        return;
    }
    if (owned == 0) {
        web::Error(w, "Invalid form", 400);
        return;
    }

    const pg::Params answer = {pollID, postalCode, votedBefore, voteAgain, lawnSigns, bannerSigns, thoughts};
    const std::string submissionID(form.get("submission_id"));
    if (submissionID.size() > kSubmissionIDLimit) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    auto stored = submissionID.empty() ? storeResponse(answer) : storeResponseOnce(submissionID, answer);
    if (!stored) {
        logging::Stdout(stored.error().message);
        web::Error(w, "Failed to save poll response", 500);
        return;
    }
    web::Redirect(w, r, "/volunteer/Addresses", 303);
}

}  // namespace

void PollHandler(web::ResponseWriter& w, web::Request& r) {
    const std::string userName = models::GetCurrentUserName(r).value_or("");
    if (r.method == "GET") {
        showPollForm(w, r, userName);
    } else if (r.method == "POST") {
        savePollResponse(w, r);
    }
}

}  // namespace handlers
