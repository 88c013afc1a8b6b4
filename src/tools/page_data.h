#pragma once

// Page data written as JSON, for rendering templates from the command line and
// in benchmarks. Objects are maps, except for a few shapes that stand for the
// kinds JSON cannot express:
//
//   {"$record": "Name", "fields": {"A": 1, ...}}   a record, fields in order
//   {"$record": "Name", "embedded": true, ...}     as the value of field Name: embedded
//   {"$optional": null} / {"$optional": v}         an absent or present optional
//   {"$time": "2024-05-01T10:00:00-06:00", "zone": "MDT"}
//
// Integers are 64-bit ints, numbers with a fraction or an exponent doubles.

#include <optional>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tools {

struct PageData {
    tmpl::Value value;
    std::optional<std::string> error;
};

// Converts JSON text to a value; blank text is null.
PageData page_data_from_json(std::string_view text);

// The convention above, for --help texts.
extern const char* const kPageDataHelp;

}  // namespace tools
