/*
 * Formats a Time by walking a layout that spells out a reference moment, such as "2006-01-02
 * 15:04:05", and replacing each element it recognises. The seconds are first shifted by the zone
 * offset and split into date and clock parts; the layout loop then only picks and pads those
 * parts. Bytes that belong to no element are copied through.
 */
#include <array>

#include "tmpl/value.h"

namespace tmpl {

namespace {

struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    int weekday;  // 0 = Sunday
    int nanos;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
    // Moves the origin to 0000-03-01, so that counted years begin in March and a leap day comes
    // last. Day 0 becomes 719468, which gives era 4, day 135080 of the era, year 369, day 306 and
    // month index 10, hence 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. Negative values are lowered first because division
    // truncates towards zero: z = -1 must give era -1, not 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // era, 0 to 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on span 153 days, which makes the month index linear in the day; 0 is
    // March and 11 is February.
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year but belong to the next calendar year.
    if (m <= 2) {
        ++y;
    }
}

Civil to_civil(const Time& t) {
    int64_t local = t.unix_seconds + t.offset_seconds;
    // Rounds down so that secs stays within 0..86399 before 1970 too: local = -1 gives day -1 and
    // second 86399, which is 23:59:59 on 1969-12-31.
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t secs = local - days * 86400;
    Civil c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder is negative for early dates: day -5 gives -1, corrected to 6, a Saturday.
    c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
    c.nanos = t.nanos;
    return c;
}

// The short forms take the first three letters of these names, so no entry here or in kDays may be
// shorter than that.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Pads to at least `width` digits, never cutting longer numbers; 0 means no padding. The sign is
// not counted, so -5 at width 4 prints "-0005". Digits are gathered lowest first and written out
// in reverse.
void append_num(std::string& out, int64_t v, int width, char pad = '0') {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) {
        out += pad;
    }
    while (n > 0) {
        out += buf[--n];
    }
}

// substr shortens a prefix that would run past the end, which then compares unequal, but it throws
// if i is greater than s.size().
bool starts(std::string_view s, size_t i, std::string_view p) {
    return s.substr(i, p.size()) == p;
}

// Zone offsets: "-07", "-0700", "-07:00", "-070000", "-07:00:00", with "Z" for UTC in the Z forms.
void append_offset(std::string& out, int32_t offset, bool z, bool colon, bool minutes, bool seconds) {
    if (z && offset == 0) {
        out += 'Z';
        return;
    }
    // Hours and minutes are split from the magnitude, with the sign written once in front: -12600
    // gives 3 and 30, printed as "-0330".
    int32_t a = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    append_num(out, a / 3600, 2);
    if (minutes) {
        if (colon) {
            out += ':';
        }
        append_num(out, a / 60 % 60, 2);
    }
    if (seconds) {
        if (colon) {
            out += ':';
        }
        append_num(out, a % 60, 2);
    }
}

bool is_digit_at(std::string_view s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

}  // namespace

// In the switch, `continue` means an element was written and i moved past it, while `break` falls
// through to the literal copy at the end of the loop. Where elements share a prefix the longer one
// must be tested first.
std::string Time::format(std::string_view layout) const {
    const Civil c = to_civil(*this);
    std::string out;
    out.reserve(layout.size() + 8);
    size_t i = 0;
    while (i < layout.size()) {
        const char ch = layout[i];
        auto take = [&](std::string_view p) {
            if (starts(layout, i, p)) {
                i += p.size();
                return true;
            }
            return false;
        };
        switch (ch) {
            case 'J':
                // Tested before "Jan", which would match as well and leave "uary" as literal text.
                if (take("January")) {
                    out += kMonths[static_cast<size_t>(c.month - 1)];
                    continue;
                }
                if (take("Jan")) {
                    out.append(kMonths[static_cast<size_t>(c.month - 1)], 3);
                    continue;
                }
                break;
            case 'M':
                if (take("Monday")) {
                    out += kDays[static_cast<size_t>(c.weekday)];
                    continue;
                }
                if (take("Mon")) {
                    out.append(kDays[static_cast<size_t>(c.weekday)], 3);
                    continue;
                }
                if (take("MST")) {
                    // Without a zone name the numeric offset stands in, in the "-0700" form.
                    if (!zone.empty()) {
                        out += zone;
                    } else {
                        append_offset(out, offset_seconds, false, false, true, false);
                    }
                    continue;
                }
                break;
            case '0':
                // Any other digit after the zero leaves the '0' as literal text.
                if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
                    const char d = layout[i + 1];
                    i += 2;
                    switch (d) {
                        case '1':
                            append_num(out, c.month, 2);
                            break;
                        case '2':
                            append_num(out, c.day, 2);
                            break;
                        case '3':
                            // On the 12-hour clock hours 0 and 12 both print as 12, and 13 prints
                            // as 1.
                            append_num(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
                            break;
                        case '4':
                            append_num(out, c.minute, 2);
                            break;
                        case '5':
                            append_num(out, c.second, 2);
                            break;
                        default:
                            // The second modulo keeps the result in 0..99 for negative years: -1
                            // gives 99.
                            append_num(out, (c.year % 100 + 100) % 100, 2);
                            break;
                    }
                    continue;
                }
                break;
            case '1':
                if (take("15")) {
                    append_num(out, c.hour, 2);
                    continue;
                }
                ++i;
                append_num(out, c.month, 0);
                continue;
            case '2':
                if (take("2006")) {
                    append_num(out, c.year, 4);
                    continue;
                }
                ++i;
                append_num(out, c.day, 0);
                continue;
            case '_':
                // In "_2006" the underscore is literal; it is copied and the year is matched on
                // the next pass.
                if (starts(layout, i, "_2") && !starts(layout, i, "_2006")) {
                    i += 2;
                    append_num(out, c.day, 2, ' ');
                    continue;
                }
                break;
            case '3':
                ++i;
                append_num(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
                continue;
            case '4':
                ++i;
                append_num(out, c.minute, 0);
                continue;
            case '5':
                ++i;
                append_num(out, c.second, 0);
                continue;
            case 'P':
                if (take("PM")) {
                    out += c.hour >= 12 ? "PM" : "AM";
                    continue;
                }
                break;
            case 'p':
                if (take("pm")) {
                    out += c.hour >= 12 ? "pm" : "am";
                    continue;
                }
                break;
            case '-':
            case 'Z': {
                const bool z = ch == 'Z';
                std::string_view rest = layout.substr(i + 1);
                // Longest forms first, since "07:00" also begins "07:00:00" and would leave ":00"
                // behind. Each step of i is one more than the matched text, for the leading '-' or
                // 'Z'.
                if (rest.starts_with("07:00:00")) {
                    append_offset(out, offset_seconds, z, true, true, true);
                    i += 9;
                    continue;
                }
                if (rest.starts_with("070000")) {
                    append_offset(out, offset_seconds, z, false, true, true);
                    i += 7;
                    continue;
                }
                if (rest.starts_with("07:00")) {
                    append_offset(out, offset_seconds, z, true, true, false);
                    i += 6;
                    continue;
                }
                if (rest.starts_with("0700")) {
                    append_offset(out, offset_seconds, z, false, true, false);
                    i += 5;
                    continue;
                }
                if (rest.starts_with("07")) {
                    append_offset(out, offset_seconds, z, false, false, false);
                    i += 3;
                    continue;
                }
                break;
            }
            case '.':
            case ',':
                if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
                    const char rep = layout[i + 1];
                    size_t j = i + 1;
                    while (j < layout.size() && layout[j] == rep) {
                        ++j;
                    }
                    // A run followed by another digit is not a fraction: in "02.01.2006" the first
                    // dot is copied as it is and "01" is then read as the month.
                    if (!is_digit_at(layout, j)) {
                        // Nanoseconds are padded to nine digits and cut to the run's length,
                        // without rounding: 123456789 under ".000" gives ".123".
                        const size_t digits = std::min<size_t>(j - i - 1, 9);
                        std::string frac;
                        append_num(frac, c.nanos, 9);
                        frac.resize(digits);
                        // Nines drop trailing zeros, and the separator too if nothing is left:
                        // 120000000 under ".999" gives ".12", and 0 gives nothing.
                        if (rep == '9') {
                            while (!frac.empty() && frac.back() == '0') {
                                frac.pop_back();
                            }
                            if (!frac.empty()) {
                                out += ch;
                                out += frac;
                            }
                        } else {
                            out += ch;
                            out += frac;
                        }
                        i = j;
                        continue;
                    }
                }
                break;
            default:
                break;
        }
        out += ch;
        ++i;
    }
    return out;
}

std::string Time::to_string() const {
    // A whole second shows no fraction, and a Time without a zone name shows its offset twice.
    return format("2006-01-02 15:04:05.999999999 -0700 MST");
}

int64_t Time::year() const {
    // The year at the Time's own offset: one second before 1970 in UTC is already 1970 at offset
    // 3600.
    return to_civil(*this).year;
}

}  // namespace tmpl
