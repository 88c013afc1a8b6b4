/*
 * Finds or makes the poll row for an address, stores the answers given there, and lists a user's
 * appointments with their counters. StoreResponse takes one of two paths: with a submission id it
 * claims the id and stores the answer in one transaction, while without an id, or without the
 * table of claims, it stores the answer directly. Both paths build the response from the same
 * parameters and end in StoreAlongside when there is more to store than the response row. Database
 * errors travel up as values, except that a failed poll check in ListAppointments counts as not
 * yet answered.
 */
#include "models/polls.h"

#include <ctime>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/logger.h"
#include "models/locks.h"
#include "models/record_fields.h"
#include "models/records.h"

namespace models {
namespace {

constexpr const char* kPollAddress =
    "SELECT a.address, ap.user_id FROM appointment AS ap JOIN address_database a ON a.address_id = "
    "ap.address_id WHERE ap.address_id = $1";

// A poll belongs to an address and a user together, so two users at one address have separate
// rows. EnsurePoll runs this twice, once without the lock and once under it.
constexpr const char* kPollOfHolder = "SELECT poll_id FROM poll WHERE address_id = $1 AND user_id = $2";

// The user comes first here and the address second, the reverse of kPollOfHolder.
constexpr const char* kInsertPoll =
    "INSERT INTO poll (user_id, address_id, poll_title, poll_description, is_active) VALUES ($1, $2, "
    "'Door-to-Door Poll', 'Campaign polling questions', true) RETURNING poll_id";

// A count always gives one row, so a poll that is missing or belongs to someone else reads as 0
// and not as a NoRows error.
constexpr const char* kPollOwned = "SELECT count(*) FROM poll WHERE poll_id = $1::bigint AND user_id = $2";

// Used when nothing else has to refer to the new response. The columns follow the order of
// AnswerParams.
constexpr const char* kInsertResponse =
    "INSERT INTO poll_response ( poll_id, respondent_postal_code, question1_voted_before, "
    "question2_vote_again, question3_lawn_signs, question4_banner_signs, question5_thoughts ) VALUES ($1, "
    "$2, "
    "$3, $4, $5, $6, $7)";

// The same insert, handing back the id that the extra answers, the position and the claim are tied
// to. Both inserts take the same parameters, so their column lists have to stay alike.
constexpr const char* kInsertResponseReturning =
    "INSERT INTO poll_response ( poll_id, respondent_postal_code, question1_voted_before, "
    "question2_vote_again, question3_lawn_signs, question4_banner_signs, question5_thoughts ) VALUES ($1, "
    "$2, "
    "$3, $4, $5, $6, $7) RETURNING poll_response_id";

// The number of rows inserted tells the outcome: 1 for a new id, 0 for one already there.
// PostgreSQL makes a second insert of the same unique key wait for the first transaction to end,
// so simultaneous sends are decided one after the other.
constexpr const char* kClaimSubmission =
    "INSERT INTO poll_submission (submission_id) VALUES ($1) ON CONFLICT DO NOTHING";

constexpr const char* kRecordSubmission =
    "UPDATE poll_submission SET response_id = $1 WHERE submission_id = $2";

constexpr const char* kInsertExtraAnswer =
    "INSERT INTO poll_question_answer (response_id, question_id, answer) VALUES ($1, $2, $3)";

constexpr const char* kAppointmentList =
    "SELECT a.sched_id, a.user_id, ad.address_id, ad.address, ad.latitude, ad.longitude, a.appointment_date, "
    "a.appointment_time FROM appointment a JOIN address_database ad ON a.address_id = ad.address_id WHERE "
    "a.user_id = $1";

// EXISTS gives one row either way, so an unanswered poll arrives as false and not as a missing
// row.
constexpr const char* kPollCheck =
    "SELECT EXISTS( SELECT 1 FROM poll p JOIN poll_response pr ON p.poll_id = pr.poll_id WHERE p.address_id "
    "= "
    "$1 AND p.user_id = $2 )";

constexpr const char* kAppointmentsToday =
    "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND DATE(appointment_date) = $2";

// Both ends are included. On a Monday they are the same day, and the count equals that of
// kAppointmentsToday.
constexpr const char* kAppointmentsBetween =
    "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND DATE(appointment_date) >= $2 AND "
    "DATE(appointment_date) <= $3";

constexpr const char* kAppointmentsTotal = "SELECT COUNT(*) FROM appointment WHERE user_id = $1";

// Responses are counted, not polls: a poll with two stored responses adds two.
constexpr const char* kPollsCompleted =
    "SELECT COUNT(DISTINCT pr.poll_response_id) FROM poll p JOIN poll_response pr ON p.poll_id = pr.poll_id "
    "WHERE p.user_id = $1";

// SUM over no rows is NULL; COALESCE makes it 0, so a user without responses still gets two
// readable figures.
constexpr const char* kSignsRequested =
    "SELECT COALESCE(SUM(pr.question3_lawn_signs), 0), COALESCE(SUM(pr.question4_banner_signs), 0) FROM poll "
    "p JOIN poll_response pr ON p.poll_id = pr.poll_id WHERE p.user_id = $1";

// The submissions table is missing (an older schema): the answer is stored without a claim.
struct NoSubmissionTable {};

// The order is that of $1 to $7 in both response inserts, so a new column has to be added in all
// three places.
pg::Params AnswerParams(const PollAnswer& a) {
    return {a.pollID, a.postalCode, a.votedBefore, a.voteAgain, a.lawnSigns, a.bannerSigns, a.thoughts};
}

// Stops at the first answer that fails. The callers return that error out of their transaction
// body, which takes the response row back as well.
pg::Result<void> StoreExtra(pg::Tx& tx, std::int64_t responseID, const std::vector<ExtraAnswer>& extra) {
    for (const ExtraAnswer& e : extra) {
        if (auto stored = tx.Exec(kInsertExtraAnswer, {responseID, e.questionID, e.answer}); !stored) {
            return pg::Fail(std::move(stored.error()));
        }
    }
    return {};
}

// What an answer brings beside the response row: the extra questions' answers and where it was recorded, in
// the response's transaction.
pg::Result<void> StoreAlongside(pg::Tx& tx, std::int64_t responseID, const PollAnswer& answer) {
    if (auto stored = StoreExtra(tx, responseID, answer.extra); !stored) {
        return stored;
    }
    if (answer.position) {
        return StoreResponsePosition(tx, responseID, *answer.position);
    }
    return {};
}

// A bare response is one statement and needs no transaction of its own. Extra answers or a
// position need the new response's id and must stand or fall with it, so they go through InTx.
pg::Result<void> StoreUnclaimed(pg::Pool& db, const pg::Params& params, const PollAnswer& answer) {
    if (answer.extra.empty() && !answer.position) {
        if (auto stored = db.Exec(kInsertResponse, params); !stored) {
            return pg::Fail(std::move(stored.error()));
        }
        return {};
    }
    // Not marked as Rerun::Idempotent: no claim records that this answer was stored, so a second
    // run after an unanswered COMMIT would store it again.
    return db.InTx([&](pg::Tx& tx) -> pg::Result<void> {
        std::int64_t responseID = 0;
        if (auto inserted = tx.QueryRow(kInsertResponseReturning, params).Scan(responseID); !inserted) {
            return pg::Fail(std::move(inserted.error()));
        }
        return StoreAlongside(tx, responseID, answer);
    });
}

// The body of StoreResponse's transaction: claim the id, insert the response, note its id on the
// claim, then store what comes beside it. The error is either a database error or the
// NoSubmissionTable tag, which tells StoreResponse to store without a claim.
pg::TxResult<void, NoSubmissionTable> StoreClaimed(pg::Tx& tx, const pg::Params& params,
                                                   const PollAnswer& answer,
                                                   const std::string& submissionID) {
    auto claimed = tx.Exec(kClaimSubmission, {submissionID});
    if (!claimed) {
        // 42P01 is PostgreSQL's code for an undefined table. The failed statement has also aborted
        // this transaction, so the answer can't be stored here any more and the tag is passed out
        // instead.
        if (claimed.error().sqlstate == "42P01") {
            return base::Fail(NoSubmissionTable{});
        }
        return base::Fail(std::move(claimed.error()));
    }
    // A repeat: the first send stored the answer.
    if (*claimed == 0) {
        // Reported as success, so the sender of a repeat sees the outcome of a stored answer.
        return {};
    }
    std::int64_t responseID = 0;
    if (auto inserted = tx.QueryRow(kInsertResponseReturning, params).Scan(responseID); !inserted) {
        return base::Fail(std::move(inserted.error()));
    }
    // The claim has to come before the response to keep repeats out, so the response's id can only
    // be filled in afterwards.
    if (auto recorded = tx.Exec(kRecordSubmission, {responseID, submissionID}); !recorded) {
        return base::Fail(std::move(recorded.error()));
    }
    if (auto stored = StoreAlongside(tx, responseID, answer); !stored) {
        return base::Fail(std::move(stored.error()));
    }
    return {};
}

// tm counts years from 1900 and months from 0: tm_year 100, tm_mon 2 and tm_mday 9 give
// "2000-03-09".
std::string LocalDate(const std::tm& t) {
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace

pg::Result<PollAddress> FindPollAddress(pg::Pool& db, const std::string& addressID) {
    PollAddress found;
    if (auto read =
            db.QueryRow(kPollAddress, {addressID}, pg::Effect::ReadsOnly).Scan(found.address, found.holder);
        !read) {
        return pg::Fail(std::move(read.error()));
    }
    return found;
}

base::Result<std::int64_t, PollRowError> EnsurePoll(pg::Pool& db, const std::string& addressID,
                                                    std::int64_t holder) {
    // Every visit but the first finds the row, and views of one door must not queue on its lock for that.
    std::int64_t pollID = 0;
    auto found = db.QueryRow(kPollOfHolder, {addressID, holder}, pg::Effect::ReadsOnly).Scan(pollID);
    if (found) {
        return pollID;
    }
    // Having no row is the one outcome that leads on to the insert. Another error ends the call as
    // a Lookup failure, the step a PollRowError has when it is built from the error alone.
    if (!found.error().IsNoRows()) {
        return base::Fail(PollRowError(std::move(found.error())));
    }
    return db.InTx([&](pg::Tx& tx) -> base::Result<std::int64_t, PollRowError> {
        // Guarded by the address alone: that covers every user at the address, costs no second lock and so
        // cannot deadlock. The row is looked for again under the lock: a visit that held it may have made it.
        if (auto locked =
                tx.Exec(kAdvisoryXactLock, {static_cast<std::int32_t>(LockKind::PollAddress), addressID});
            !locked) {
            return base::Fail(PollRowError(std::move(locked.error())));
        }
        auto existing = tx.QueryRow(kPollOfHolder, {addressID, holder}).Scan(pollID);
        if (existing) {
            return pollID;
        }
        if (!existing.error().IsNoRows()) {
            return base::Fail(PollRowError(std::move(existing.error())));
        }
        if (auto made = tx.QueryRow(kInsertPoll, {holder, addressID}).Scan(pollID); !made) {
            // The insert is the one statement here that reports the Create step.
            return base::Fail(PollRowError(PollStep::Create, std::move(made.error())));
        }
        return pollID;
    });
}

pg::Result<bool> PollOwnedBy(pg::Pool& db, std::int64_t pollID, std::int64_t userID) {
    std::int64_t owned = 0;
    if (auto read = db.QueryRow(kPollOwned, {pollID, userID}, pg::Effect::ReadsOnly).Scan(owned); !read) {
        return pg::Fail(std::move(read.error()));
    }
    return owned != 0;
}

pg::Result<void> StoreResponse(pg::Pool& db, const PollAnswer& answer, const std::string& submissionID) {
    // Built once outside the transaction, because its body may run more than once and the
    // unclaimed path needs the same values.
    const pg::Params params = AnswerParams(answer);
    if (submissionID.empty()) {
        return StoreUnclaimed(db, params, answer);
    }
    // The claim makes a second run a repeat once a first one committed, so a COMMIT that went unanswered is
    // run again too.
    auto stored = db.InTx([&](pg::Tx& tx) { return StoreClaimed(tx, params, answer, submissionID); },
                          pg::Rerun::Idempotent);
    if (stored) {
        return {};
    }
    // A real database error goes to the caller. Past this point the error can only be
    // NoSubmissionTable.
    if (auto* failed = std::get_if<pg::Error>(&stored.error())) {
        return pg::Fail(std::move(*failed));
    }
    // Shared by all calls and threads, so the warning is printed once in the life of the process,
    // however many answers take this path.
    static std::once_flag warned;
    std::call_once(
        warned, [] { logging::Print("Poll submissions table missing: resent answers may be stored twice"); });
    // The claim failed before the response insert was reached, so nothing of this answer is stored
    // yet.
    return StoreUnclaimed(db, params, answer);
}

tmpl::Value AppointmentWithAddress::to_value() const {
    using A = AppointmentWithAddress;
    // Built on the first call and reused. A field added to the struct shows up in the value only
    // once it is listed here too.
    static const RecordFields fields(
        "handlers.AppointmentWithAddress", Field{"SchedID", &A::SchedID}, Field{"UserID", &A::UserID},
        Field{"AddressID", &A::AddressID}, Field{"Address", &A::Address}, Field{"Latitude", &A::Latitude},
        Field{"Longitude", &A::Longitude}, Field{"AppointmentDate", &A::AppointmentDate},
        Field{"AppointmentTime", &A::AppointmentTime}, Field{"HasPollResponse", &A::HasPollResponse},
        Field{"PollButtonText", &A::PollButtonText}, Field{"PollButtonClass", &A::PollButtonClass});
    return fields.ValueOf(*this);
}

pg::Result<Appointments> ListAppointments(pg::Pool& db, std::int64_t userID,
                                          const std::optional<pg::Statement>& alongside) {
    // The list is the first statement, so its answer is answers[0]; answers[1] exists only when a
    // statement was sent alongside.
    std::vector<pg::Statement> first{{kAppointmentList, {userID}}};
    if (alongside) {
        first.push_back(*alongside);
    }
    std::vector<pg::QueryResult> answers = db.Pipeline(first, pg::Effect::ReadsOnly);
    Appointments out;
    if (alongside) {
        out.alongside = std::move(answers[1]);
    }
    pg::QueryResult& rows = answers[0];
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    out.rows.reserve(rows->size());
    std::vector<pg::Statement> checks;
    checks.reserve(rows->size());
    for (const pg::Row row : *rows) {
        AppointmentWithAddress a;
        if (auto read = row.Scan(a.SchedID, a.UserID, a.AddressID, a.Address, a.Latitude, a.Longitude,
                                 a.AppointmentDate, a.AppointmentTime);
            !read) {
            // One unreadable row fails the whole list.
            return pg::Fail(std::move(read.error()));
        }
        // Check i belongs to row i, because both are added together once the row was read; the
        // loop below pairs them by that index. The check goes by address and user, so two
        // appointments of the user at one address get the same result.
        checks.push_back({kPollCheck, {a.AddressID, userID}});
        out.rows.push_back(std::move(a));
    }

    std::vector<pg::QueryResult> polled = db.Pipeline(checks, pg::Effect::ReadsOnly);
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        bool taken = false;
        // A check that failed makes Scan false, and the row then counts as unanswered whatever
        // `taken` holds.
        out.rows[i].HasPollResponse = pg::FirstRow(std::move(polled[i])).Scan(taken) && taken;
    }
    return out;
}

pg::Result<VolunteerStatistics> getVolunteerStatistics(pg::Pool& db, std::int64_t userID) {
    // One reading of the clock gives both today and its week, so the two agree even at midnight.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string today = LocalDate(local);
    const int weekday = local.tm_wday == 0 ? 7 : local.tm_wday;  // Monday 1 .. Sunday 7
    std::tm monday = local;
    // Goes back to Monday and may leave the month. On Wednesday the 1st of April the sum is 1 + 1
    // - 3 = -1, which mktime turns into the 30th of March; a Sunday goes back six days.
    monday.tm_mday += 1 - weekday;
    // Lets mktime work out whether summer time applied on that Monday. The flag copied from today
    // could be wrong when the clocks changed in between, and an hour's shift near midnight would
    // give another day.
    monday.tm_isdst = -1;
    // Called for its effect on `monday`, whose day, month and year it brings into range.
    std::mktime(&monday);
    const std::string weekStart = LocalDate(monday);

    VolunteerStatistics s;
    if (auto r =
            db.QueryRow(kAppointmentsToday, {userID, today}, pg::Effect::ReadsOnly).Scan(s.AppointmentsToday);
        !r) {
        return pg::Fail(std::move(r.error()));
    }
    // The week runs from Monday up to today, so appointments on its later days are not in this
    // figure.
    if (auto r = db.QueryRow(kAppointmentsBetween, {userID, weekStart, today}, pg::Effect::ReadsOnly)
                     .Scan(s.AppointmentsThisWeek);
        !r) {
        return pg::Fail(std::move(r.error()));
    }
    if (auto r = db.QueryRow(kAppointmentsTotal, {userID}, pg::Effect::ReadsOnly).Scan(s.TotalAppointments);
        !r) {
        return pg::Fail(std::move(r.error()));
    }
    if (auto r = db.QueryRow(kPollsCompleted, {userID}, pg::Effect::ReadsOnly).Scan(s.PollsCompleted); !r) {
        return pg::Fail(std::move(r.error()));
    }
    s.PollsRemaining = s.TotalAppointments - s.PollsCompleted;
    // Whole percent, rounded down: 3 responses to 8 appointments give 37, with 5 remaining.
    // Without appointments the division is skipped and the figure is 0.
    s.PollCompletionPercent = s.TotalAppointments > 0 ? s.PollsCompleted * 100 / s.TotalAppointments : 0;
    if (auto r = db.QueryRow(kSignsRequested, {userID}, pg::Effect::ReadsOnly)
                     .Scan(s.LawnSignsRequested, s.BannerSignsRequested);
        !r) {
        return pg::Fail(std::move(r.error()));
    }
    return s;
}

}  // namespace models
