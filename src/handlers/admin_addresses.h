#pragma once

// The pagination block of the address list page (its rows are in models/addresses.h). Field names are the
// names the page template reads.

#include <cstdint>
#include <vector>

#include "tmpl/value.h"

namespace handlers {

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
