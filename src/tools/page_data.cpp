/*
 * Builds template values from JSON page data, so that kinds JSON lacks, such as records, optionals
 * and times, can be written as specially shaped objects. The entry point parses the text and hands
 * it to a Converter, whose convert recurses through the tree and passes the special shapes to
 * record and time. Failure travels up as false, while the message stays in the Converter; one
 * Converter serves a whole document, so equal record shapes in it share a type.
 */
#include "page_data.h"

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace tools {

const char* const kPageDataHelp =
    "Page data is JSON. Objects are maps (ranged and printed in key order),\n"
    "integers are 64-bit ints, numbers with a fraction or exponent doubles.\n"
    "A few object shapes stand for other kinds:\n"
    "  {\"$record\": \"Name\", \"fields\": {\"A\": 1, \"B\": \"x\"}}\n"
    "      a record of type Name; its fields keep their order, and a missing\n"
    "      field is an execution error\n"
    "  {\"$record\": \"Inner\", \"embedded\": true, \"fields\": {...}}\n"
    "      as the value of the field named Inner: an embedded record, whose\n"
    "      fields can be read on the outer record\n"
    "  {\"$optional\": null}, {\"$optional\": VALUE}\n"
    "      an absent optional, a present one\n"
    "  {\"$time\": \"2024-05-01T10:00:00-06:00\", \"zone\": \"MDT\"}\n"
    "      a time in RFC 3339 form (fraction allowed), shown with that offset\n"
    "      and zone name (no zone: UTC for offset 0, else the numeric offset)\n"
    "Blank input is null.\n";

namespace {

using Json = nlohmann::ordered_json;

struct Converter {
    // One type per name and field list, so that equal records share a type.
    std::map<std::string, tmpl::RecordTypePtr> types;
    std::string error;

    // Returns false so that callers can write "return fail(...)". The first message is kept.
    bool fail(std::string message) {
        if (error.empty()) {
            error = "data: " + std::move(message);
        }
        return false;
    }

    bool convert(const Json& j, tmpl::Value& out);
    bool record(const Json& j, tmpl::Value& out);
    bool time(const Json& j, tmpl::Value& out);
};

bool is_embedded(const Json& j) {
    // The ordered JSON type keeps members as written, so "$record" counts only as the first key,
    // the same rule convert applies.
    if (!j.is_object() || j.empty() || j.begin().key() != "$record") {
        return false;
    }
    auto e = j.find("embedded");
    return e != j.end() && e->is_boolean() && e->get<bool>();
}

// Assigns out only once the whole subtree has converted, so a failure leaves it as it was.
bool Converter::convert(const Json& j, tmpl::Value& out) {
    switch (j.type()) {
        case Json::value_t::null:
            out = tmpl::Value();
            return true;
        case Json::value_t::boolean:
            out = tmpl::Value(j.get<bool>());
            return true;
        case Json::value_t::number_integer:
            out = tmpl::Value(j.get<int64_t>());
            return true;
        case Json::value_t::number_unsigned: {
            auto u = j.get<uint64_t>();
            // Non-negative integers are parsed as unsigned, so everything above
            // 9223372036854775807 has to be refused before the cast below.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return fail("integer " + j.dump() + " out of range");
            }
            out = tmpl::Value(static_cast<int64_t>(u));
            return true;
        }
        case Json::value_t::number_float:
            out = tmpl::Value(j.get<double>());
            return true;
        case Json::value_t::string:
            out = tmpl::Value(j.get_ref<const std::string&>());
            return true;
        case Json::value_t::array: {
            std::vector<tmpl::Value> items(j.size());
            for (size_t i = 0; i < j.size(); ++i) {
                if (!convert(j[i], items[i])) {
                    return false;
                }
            }
            out = tmpl::Value::list(std::move(items));
            return true;
        }
        case Json::value_t::object:
            break;
        default:
            return fail("unsupported JSON value " + j.dump());
    }
    // Only the first key selects a special shape: {"a": 1, "$time": "x"} is an ordinary map with
    // two entries. An empty object has no first key and becomes an empty map.
    if (!j.empty()) {
        const std::string& first = j.begin().key();
        if (first == "$record") {
            return record(j, out);
        }
        if (first == "$optional") {
            tmpl::Value inner;
            if (!convert(j.begin().value(), inner)) {
                return false;
            }
            out = inner.is_null() ? tmpl::Value::absent() : tmpl::Value::optional(std::move(inner));
            return true;
        }
        if (first == "$time") {
            return time(j, out);
        }
    }
    tmpl::Map map;
    for (const auto& [key, value] : j.items()) {
        tmpl::Value v;
        if (!convert(value, v)) {
            return false;
        }
        map.set(key, std::move(v));
    }
    out = tmpl::Value(std::move(map));
    return true;
}

bool Converter::record(const Json& j, tmpl::Value& out) {
    const Json& name = j.begin().value();
    auto fields = j.find("fields");
    if (!name.is_string() || fields == j.end() || !fields->is_object()) {
        return fail("a $record needs a type name and a \"fields\" object: " + j.dump());
    }
    std::vector<tmpl::FieldSpec> specs;
    std::vector<tmpl::Value> values;
    // The key under which the type is shared: name and fields joined by newlines, in order, with a
    // star before embedded ones. Type X with field A and embedded B gives X, A, *B, so a different
    // order or a different embedding gets its own type.
    std::string signature = name.get<std::string>();
    for (const auto& [key, value] : fields->items()) {
        bool embedded = is_embedded(value);
        specs.emplace_back(key, embedded);
        signature += (embedded ? "\n*" : "\n") + key;
        values.emplace_back();
        if (!convert(value, values.back())) {
            return false;
        }
    }
    // A new signature creates a null entry here, which the next lines fill; a known one reuses its
    // type, and the specs just collected are discarded.
    auto& type = types[signature];
    if (!type) {
        type = tmpl::RecordType::make(name.get<std::string>(), std::move(specs));
    }
    out = tmpl::Value::record(type, std::move(values));
    return true;
}

// Reads `n` digits at `i` of `s`.
bool digits(std::string_view s, size_t& i, size_t n, int64_t& out) {
    // On failure i may already have moved past some digits, so a caller has to give up rather than
    // try another reading from there.
    if (i + n > s.size()) {
        return false;
    }
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Moves i only on a match, so it also serves to test for optional parts such as the fraction or
// the Z.
bool expect(std::string_view s, size_t& i, char c) {
    if (i < s.size() && s[i] == c) {
        ++i;
        return true;
    }
    return false;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day last, and grouped into 400-year eras of 146097 days. For 2024-05-01: era
// 5, year of era 24, day of year 61, day of era 8827, and 730485 + 8827 - 719468 = 19844.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: January of year
    // 0 counts as year -1 and lands in era -1, with year of era 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Parses "2006-01-02T15:04:05[.999999999](Z|-07:00)".
bool parse_rfc3339(std::string_view s, tmpl::Time& t) {
    size_t i = 0;
    int64_t year, month, day, hour, minute, second;
    if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) || !expect(s, i, '-') ||
        !digits(s, i, 2, day) || !expect(s, i, 'T') || !digits(s, i, 2, hour) || !expect(s, i, ':') ||
        !digits(s, i, 2, minute) || !expect(s, i, ':') || !digits(s, i, 2, second)) {
        return false;
    }
    // February is listed with 29 days; the separate leap test below refuses the 29th in other
    // years. By that test 2000 is a leap year and 1900 is not.
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    int64_t nanos = 0;
    if (expect(s, i, '.')) {
        size_t start = i;
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the ninth are read but dropped, without rounding. ".25" gives 200000000
            // + 50000000 nanos.
            if (i - start < 9) {
                nanos += (s[i] - '0') * scale;
                scale /= 10;
            }
            ++i;
        }
        // A dot with no digit after it is refused.
        if (i == start) {
            return false;
        }
    }
    int64_t offset = 0;
    if (!expect(s, i, 'Z')) {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) {
            return false;
        }
        int sign = s[i++] == '-' ? -1 : 1;
        int64_t oh, om;
        if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
            return false;
        }
        // The sign covers hours and minutes alike: -06:30 is -23400 seconds.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size()) {
        return false;
    }
    // The fields are local time, so the offset is subtracted to reach UTC:
    // 2024-05-01T10:00:00-06:00 is 19844 * 86400 + 36000 + 21600 = 1714579200, which is 16:00 UTC.
    t.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    t.nanos = static_cast<int32_t>(nanos);
    t.offset_seconds = static_cast<int32_t>(offset);
    return true;
}

bool Converter::time(const Json& j, tmpl::Value& out) {
    const Json& text = j.begin().value();
    tmpl::Time t;
    if (!text.is_string() || !parse_rfc3339(text.get<std::string>(), t)) {
        return fail("a $time needs an RFC 3339 time: " + j.dump());
    }
    auto zone = j.find("zone");
    if (zone != j.end()) {
        if (!zone->is_string()) {
            return fail("a $time zone is a name: " + j.dump());
        }
        t.zone = zone->get<std::string>();
    }
    // Only offset 0 gets a default name; with any other offset the zone stays empty.
    if (t.zone.empty() && t.offset_seconds == 0) {
        t.zone = "UTC";
    }
    out = tmpl::Value(std::move(t));
    return true;
}

}  // namespace

PageData page_data_from_json(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return {};
    }
    // Exceptions are off, so malformed text shows up as a discarded value.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        return {tmpl::Value(), "data: not valid JSON"};
    }
    Converter c;
    PageData result;
    if (!c.convert(j, result.value)) {
        // Pairs the error with a fresh null value, so a caller gets no partial data.
        return {tmpl::Value(), c.error};
    }
    return result;
}

}  // namespace tools
