// The window of page links around the current page.

#include <gtest/gtest.h>

#include "handlers/admin_addresses.h"

namespace {

// Writes the window as one string with a star after the current page, so page 2 of 5 reads "1 2* 3
// 4 5".
std::string Window(std::int64_t current, std::int64_t total) {
    std::string out;
    for (const auto& n : handlers::generatePageNumbers(current, total)) {
        out += (out.empty() ? "" : " ") + std::to_string(n.Number) + (n.IsCurrent ? "*" : "");
    }
    return out;
}

TEST(GeneratePageNumbers, WorkedExamples) {
    struct Case {
        std::int64_t current, total;
        std::string window;
    };
    // The window holds up to seven pages, three on each side of the current one, and shifts at the
    // ends to stay full: page 9 of 10 shows 4 to 10, not 6 to 12. A current page past the total
    // gets no star.
    const Case cases[] = {
        {1, 1, "1*"},
        {1, 3, "1* 2 3"},
        {2, 5, "1 2* 3 4 5"},
        {1, 10, "1* 2 3 4 5 6 7"},
        {4, 10, "1 2 3 4* 5 6 7"},
        {5, 10, "2 3 4 5* 6 7 8"},
        {9, 10, "4 5 6 7 8 9* 10"},
        {10, 10, "4 5 6 7 8 9 10*"},
        {50, 100, "47 48 49 50* 51 52 53"},
        {7, 7, "1 2 3 4 5 6 7*"},
        {8, 8, "2 3 4 5 6 7 8*"},
        // Outside the usual range the steps still apply as written.
        {1, 0, ""},
        {3, 2, "1 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Window(c.current, c.total), c.window) << c.current << " of " << c.total;
    }
}

}  // namespace
