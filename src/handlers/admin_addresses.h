#pragma once

// Records of the address list page. Field names are the names the page template reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"
#include "tmpl/value.h"

namespace handlers {

// One listed address with the appointment that holds it, if any.
struct AddressWithDetails {
    models::AddressDatabase Address;  // embedded: templates read its fields on the row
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

struct PageNumber {
    std::int64_t Number = 0;
    bool IsCurrent = false;

    tmpl::Value to_value() const;
};

struct PaginationInfo {
    std::int64_t CurrentPage = 1;
    std::int64_t TotalPages = 1;
    std::int64_t TotalRecords = 0;
    std::int64_t PageSize = 20;
    bool HasPrevious = false;
    bool HasNext = false;
    std::int64_t StartRecord = 0;
    std::int64_t EndRecord = 0;
    std::int64_t PreviousPage = 0;
    std::int64_t NextPage = 0;
    std::int64_t FirstPage = 1;
    std::int64_t LastPage = 1;
    std::vector<PageNumber> PageNumbers;

    tmpl::Value to_value() const;
};

// The window of at most seven page links around the current page, kept inside 1..total.
std::vector<PageNumber> generatePageNumbers(std::int64_t current, std::int64_t total);

}  // namespace handlers
