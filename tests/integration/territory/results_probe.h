#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "csv/csv.h"
#include "testapp/app_server.h"

namespace results {

// Templates that print just the figures (`layout` is the layout template), so the tests read numbers
// rather than markup.
struct Probe {
    explicit Probe(const std::string& layout) {
        dir.Write("layout.html", layout);
        std::filesystem::create_directories(dir / "results");
        dir.Write("results/results.html", "{{define \"content\"}}{{end}}");
    }
    testapp::TempDir dir;
};

// Doors 1 and 2 on Oak St NE, door 3 on Elm Ave SW.
constexpr const char* kDoors = R"(
    INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, longitude,
                                  latitude)
    VALUES ('1 Oak St NE', 'Oak', 'St', 'NE', '1', -114, 51), ('2 Oak St NE', 'Oak', 'St', 'NE', '2', -114, 51),
           ('3 Elm Ave SW', 'Elm', 'Ave', 'SW', '3', -114, 51);)";

// The records of an export, as a spreadsheet would read them.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    auto rest = std::make_shared<std::string>(text);
    csv::Reader reader([rest](char* dst, std::size_t n) -> base::Result<std::size_t, std::string> {
        const std::size_t got = std::min(n, rest->size());
        rest->copy(dst, got);
        rest->erase(0, got);
        return got;
    });
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> fields;
    while (*reader.next(fields)) {
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace results
