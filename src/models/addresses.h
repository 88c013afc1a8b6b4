#pragma once

// The address list page: its statements, sent in one pipeline, and its records. Field names are the names
// the page template reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/records.h"
#include "pg/pool.h"
#include "tmpl/value.h"

namespace models {

// One listed address with the appointment that holds it, if any.
struct AddressWithDetails {
    AddressDatabase Address;  // embedded: templates read its fields on the row
    std::optional<std::int64_t> UserID;
    std::string UserName;
    std::string UserEmail;
    std::string AppointmentDate;  // the column's text form, "" without an appointment
    std::string AppointmentTime;

    // Moves the texts into the value: the page builds each row's value once.
    tmpl::Value to_value() &&;
};

// A volunteer offered in the assignment form.
struct UserOption {
    std::int64_t ID = 0;
    std::string Name;

    tmpl::Value to_value() &&;
};

// One page of the list, the page number held to the last page there is.
struct AddressList {
    std::int64_t Page = 1;
    std::int64_t TotalPages = 1;
    std::int64_t TotalRecords = 0;
    std::int64_t Offset = 0;  // of the page's first row
    std::vector<AddressWithDetails> Addresses;
    std::vector<UserOption> Users;  // the admin's active volunteers
    // The answer to the statement sent along with the page's, when there was one.
    std::optional<pg::QueryResult> AlsoAnswer;
};

// The statement of the list whose failure ended the page; each is logged under its own label.
enum class AddressListStep { Count, List, Volunteers };

struct AddressListError {
    AddressListStep step;
    pg::Error error;
};

// The page of the list, of pageSize rows, and the admin's volunteers. The statements go out together in one
// round trip, followed by `also` when it is set (the signed-in user's name); the list runs again only when
// the count moves the page. Rows that cannot be read are logged ("Scan error:", "User scan error:") and left
// out.
base::Result<AddressList, AddressListError> LoadAddressList(pg::Pool& pool, std::int64_t page,
                                                            std::int64_t pageSize, std::int64_t adminID,
                                                            std::optional<pg::Statement> also);

}  // namespace models
