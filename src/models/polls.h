#pragma once

// Field work: the poll row of an appointment's address, the answers taken at the door, and the volunteer's
// appointments and figures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/visits.h"
#include "pg/pool.h"
#include "tmpl/value.h"

namespace models {

// The address of an appointment and the volunteer who holds it.
struct PollAddress {
    std::string address;
    std::int64_t holder = 0;
};

// The appointment at the address; an address without one is an error of kind NoRows.
pg::Result<PollAddress> FindPollAddress(pg::Pool& db, const std::string& addressID);

// The statement a failed poll row stopped at: reading the row (the transaction's own statements count here)
// or making it.
enum class PollStep { Lookup, Create };

struct PollRowError {
    PollStep step = PollStep::Lookup;
    pg::Error error;

    PollRowError(pg::Error e) : error(std::move(e)) {}
    PollRowError(PollStep s, pg::Error e) : step(s), error(std::move(e)) {}
};

// The id of the holder's poll row at the address, made on the first visit. A row that exists is read without
// a lock; when there is none, the lookup runs again and the insert follows in one transaction under the
// address's lock, so two first visits at once make one row.
base::Result<std::int64_t, PollRowError> EnsurePoll(pg::Pool& db, const std::string& addressID,
                                                    std::int64_t holder);

// Whether the poll row is the user's. The id is compared as a bigint.
pg::Result<bool> PollOwnedBy(pg::Pool& db, std::int64_t pollID, std::int64_t userID);

// An answer to one of the campaign's own questions (models/questions.h), checked and in its stored form.
struct ExtraAnswer {
    std::int64_t questionID = 0;
    std::string answer;
};

// The answers of one door, as the form sent them.
struct PollAnswer {
    std::string pollID;
    std::string postalCode;
    std::optional<bool> votedBefore;
    std::optional<bool> voteAgain;
    std::int64_t lawnSigns = 0;
    std::int64_t bannerSigns = 0;
    std::string thoughts;
    std::vector<ExtraAnswer> extra;
    std::optional<Position> position;  // where it was recorded, when the browser said
};

// Stores the answers. A form sent again (its answer was lost on the way back) carries the id of the first
// send: the id is claimed and the response stored in one transaction, so a repeat, even a simultaneous one,
// stores nothing. Without a submission id, or without the submissions table, every send is stored. The extra
// answers and a position are stored with the response in its transaction: a response stored is stored with
// all of them, a repeat stores none.
pg::Result<void> StoreResponse(pg::Pool& db, const PollAnswer& answer, const std::string& submissionID);

struct AppointmentWithAddress {
    std::int64_t SchedID = 0;
    std::int64_t UserID = 0;
    std::int64_t AddressID = 0;
    std::string Address;
    double Latitude = 0;
    double Longitude = 0;
    pg::Timestamp AppointmentDate;  // a calendar date, at midnight UTC
    pg::Timestamp AppointmentTime;  // a time of day, on 0000-01-01 UTC
    bool HasPollResponse = false;
    std::string PollButtonText;
    std::string PollButtonClass;

    tmpl::Value to_value() const;
};

// The volunteer's appointments, each with whether its poll was answered (the two button fields left for the
// page), and the answer to the statement sent along with the list.
struct Appointments {
    std::vector<AppointmentWithAddress> rows;
    std::optional<pg::QueryResult> alongside;
};

// Two round trips whatever the number of rows: the list with the statement alongside, then every poll check
// at once. A poll check that fails leaves its row open to polling.
pg::Result<Appointments> ListAppointments(pg::Pool& db, std::int64_t userID,
                                          const std::optional<pg::Statement>& alongside);

struct VolunteerStatistics {
    std::int64_t AppointmentsToday = 0;
    std::int64_t AppointmentsThisWeek = 0;
    std::int64_t TotalAppointments = 0;
    std::int64_t PollsCompleted = 0;
    std::int64_t PollsRemaining = 0;
    // Sums of 64-bit answers, as the exact decimals the database gives: they can pass any integer type.
    std::string LawnSignsRequested = "0";
    std::string BannerSignsRequested = "0";
    std::int64_t PollCompletionPercent = 0;
};

// The user's appointment, poll and sign counters, today and the week taken in local time.
pg::Result<VolunteerStatistics> getVolunteerStatistics(pg::Pool& db, std::int64_t userID);

}  // namespace models
