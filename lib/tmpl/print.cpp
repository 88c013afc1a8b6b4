/*
 * Turns template values into text and escapes text for HTML, JavaScript and URL queries.
 * append_sprintf reads a format string, packs the flags, width and precision of each directive
 * into a Spec and passes it with the next argument to print_value. That function picks the layout
 * by the value's kind, calls itself for nested values and hands scalars to the format helpers,
 * most of which finish in pad. Formatting problems do not stop the work: they appear in the output
 * as markers starting with "%!". UTF-8 goes through decode_rune and append_rune, and no state is
 * kept between calls.
 */
#include "tmpl/print.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"
#include "base/numbers.h"

namespace tmpl {

namespace {

// Options of one directive. A default Spec stands for a bare %v, which is how append_value and
// bad_verb use it.
struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool field_names = false;  // %+v: records show their field names
    // -1 means not given, for width and precision alike. Precision 0 is a real setting: it cuts a
    // string to nothing and prints the integer 0 as no digits.
    int width = -1;
    int prec = -1;
};

// Counts code points, so that widths apply to characters and not to bytes. A malformed byte counts
// as one, because decode_rune then reports a length of 1.
size_t rune_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        decode_rune(s, i, len);
        i += len;
        ++n;
    }
    return n;
}

// Pads `s` to the width; numbers pad with zeros after their sign.
void pad(std::string& out, std::string_view s, const Spec& sp, bool numeric) {
    // Text as wide as the field or wider is written whole, never cut. The test for a negative
    // width must come before the cast, which would turn -1 into a huge number.
    const size_t n = rune_count(s);
    if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
        out += s;
        return;
    }
    const size_t fill = static_cast<size_t>(sp.width) - n;
    // Left alignment wins over zero fill, since zeros after a number would change its value.
    if (sp.minus) {
        out += s;
        out.append(fill, ' ');
    } else if (sp.zero) {
        // The sign is held back so that the zeros follow it: "-42" in width 6 becomes "-00042".
        // Without `numeric` the zeros go in front of the whole text.
        size_t sign = 0;
        if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
            sign = 1;
        }
        out += s.substr(0, sign);
        out.append(fill, '0');
        out += s.substr(sign);
    } else {
        out.append(fill, ' ');
        out += s;
    }
}

// Digits and decimal exponent of the shortest round-trip form: value = 0.d1d2... * 10^dp.
struct Digits {
    // Holds digits only, without sign or point, and at least one digit; exp_form reads the first
    // without checking.
    std::string d;
    int dp = 0;
};

// Gets the digits by printing in scientific form and taking the text apart. A negative `sig` asks
// for the shortest digits that read back as the same double, otherwise `sig` counts significant
// digits. The value must be finite, as "inf" and "nan" have no exponent to parse; format_float
// handles those first. A minus sign is dropped here, so g_form writes it beforehand.
Digits digits_of(double v, int sig) {
    char buf[64];
    // Scientific precision counts the digits after the point, and one more stands before it, hence
    // `sig - 1`.
    std::to_chars_result r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                                     sig > 0 ? sig - 1 : 0);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    Digits out;
    size_t e = s.find('e');
    for (char c : s.substr(0, e)) {
        if (c >= '0' && c <= '9') {
            out.d += c;
        }
    }
    const auto exp = static_cast<int>(base::ParseInt(s.substr(e + 1)).value_or(0));
    // Trailing zeros carry no value because `dp` fixes the magnitude. One digit must stay so that
    // zero keeps its "0".
    while (out.d.size() > 1 && out.d.back() == '0') {
        out.d.pop_back();
    }
    // Scientific form has one digit before the point while `dp` assumes none, so the exponent
    // grows by one: 1.5e-03 gives the digits "15" and dp -2, which is 0.15 * 10^-2.
    out.dp = exp + 1;
    if (out.d == "0") {
        out.dp = 1;
    }
    return out;
}

// Writes d.ddde±xx with at least two exponent digits. The digits "15" with dp -2 give x = -3 and
// so "1.5e-03"; a single digit gets no point.
void exp_form(std::string& out, const Digits& g, char e) {
    out += g.d[0];
    if (g.d.size() > 1) {
        out += '.';
        out.append(g.d, 1);
    }
    out += e;
    int x = g.dp - 1;
    out += x < 0 ? '-' : '+';
    if (x < 0) {
        x = -x;
    }
    if (x < 10) {
        out += '0';
    }
    out += std::to_string(x);
}

// Places the decimal point by `dp`, in three cases. The digits "15" with dp -2 give "0.0015", with
// dp 4 they are filled up to "1500", and "125" with dp 2 is split into "12.5".
void fixed_form(std::string& out, const Digits& g) {
    if (g.dp <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-g.dp), '0');
        out += g.d;
        return;
    }
    if (static_cast<size_t>(g.dp) >= g.d.size()) {
        out += g.d;
        out.append(static_cast<size_t>(g.dp) - g.d.size(), '0');
        return;
    }
    out.append(g.d, 0, static_cast<size_t>(g.dp));
    out += '.';
    out.append(g.d, static_cast<size_t>(g.dp));
}

// %g: shortest digits (prec < 0) or prec significant digits, exponent form for
// large and small exponents.
void g_form(std::string& out, double v, int prec, char e) {
    // signbit also catches negative zero, which is not less than 0 but still prints as "-0".
    if (v < 0 || std::signbit(v)) {
        out += '-';
        v = -v;
    }
    Digits g = digits_of(v, prec < 0 ? -1 : (prec == 0 ? 1 : prec));
    // The exponent from which the output switches to exponent form. With shortest digits the limit
    // is 6: the digit "1" with dp 6 has x = 5 and prints as 100000, with dp 7 it has x = 6 and
    // prints as 1e+06. Precision 0 is treated as 1.
    int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
    if (prec >= 0 && eprec > static_cast<int>(g.d.size()) && static_cast<int>(g.d.size()) >= g.dp) {
        eprec = static_cast<int>(g.d.size());
    }
    const int x = g.dp - 1;
    // Small values switch below -4, so 0.0001 stays in plain form and 0.00001 becomes 1e-05.
    if (x < -4 || x >= eprec) {
        exp_form(out, g, e);
    } else {
        fixed_form(out, g);
    }
}

// Writes NaN and the infinities, and returns false for finite values, which the caller must format
// itself. Positive infinity carries a plus even without the flag; only the space flag alone gives
// " Inf".
bool special_float(std::string& out, double v, const Spec& sp) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v > 0 ? (sp.plus ? "+Inf" : (sp.space ? " Inf" : "+Inf")) : "-Inf";
        return true;
    }
    return false;
}

// Builds the complete number in a local string first, because the sign and the padding depend on
// the finished text.
void format_float(std::string& out, double v, char verb, const Spec& sp) {
    std::string s;
    if (!special_float(s, v, sp)) {
        char buf[512];
        switch (verb) {
            case 'e':
            case 'E': {
                // Without a precision, e and f print six digits after the point; g and v, in the
                // default branch, use the shortest digits instead.
                auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                       sp.prec < 0 ? 6 : sp.prec);
                s.assign(buf, r.ptr);
                if (verb == 'E') {
                    // to_chars writes the exponent letter in lower case, so E needs this pass. The
                    // text is finite here, so the letter can only be the exponent mark.
                    for (char& c : s) {
                        c = c == 'e' ? 'E' : c;
                    }
                }
                break;
            }
            case 'f':
            case 'F': {
                auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                                       sp.prec < 0 ? 6 : sp.prec);
                s.assign(buf, r.ptr);
                break;
            }
            case 'x':
            case 'X': {
                int n = sp.prec < 0
                            ? std::snprintf(buf, sizeof buf, verb == 'x' ? "%a" : "%A", v)
                            : std::snprintf(buf, sizeof buf, verb == 'x' ? "%.*a" : "%.*A", sp.prec, v);
                s.assign(buf, static_cast<size_t>(n));
                // Exponents show at least two digits.
                size_t p = s.find_first_of("pP");
                // Three characters from the 'p' on mean a sign and a single digit, so "p+3"
                // becomes "p+03".
                if (p != std::string::npos && p + 2 < s.size() + 1 && s.size() - p == 3) {
                    s.insert(p + 2, "0");
                }
                break;
            }
            default:
                g_form(s, v, sp.prec, verb == 'G' ? 'E' : 'e');
                break;
        }
        // Negative numbers, negative zero included, already start with '-'. When both flags are
        // set, plus wins over space.
        if (s[0] != '-' && sp.plus) {
            s.insert(0, "+");
        } else if (s[0] != '-' && sp.space) {
            s.insert(0, " ");
        }
    } else if (sp.plus && s == "NaN") {
        s = "+NaN";
    }
    Spec p = sp;
    if (std::isinf(v) || std::isnan(v)) {
        // Zero fill would make no sense before NaN or Inf, so they are padded with spaces.
        p.zero = false;
    }
    pad(out, s, p, true);
}

void format_int(std::string& out, int64_t v, char verb, const Spec& sp) {
    const bool neg = v < 0;
    // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart: -v
    // would overflow, while this form gives 2^63.
    uint64_t u = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
    int radix = 10;
    // The hex table serves every radix, as smaller ones use just its first entries.
    const char* digs = base::kHexLower;
    std::string prefix;
    switch (verb) {
        case 'x':
            radix = 16;
            if (sp.sharp) {
                prefix = "0x";
            }
            break;
        case 'X':
            radix = 16;
            digs = base::kHexUpper;
            if (sp.sharp) {
                prefix = "0X";
            }
            break;
        case 'o':
            radix = 8;
            if (sp.sharp) {
                prefix = "0";
            }
            break;
        case 'O':
            radix = 8;
            prefix = "0o";
            break;
        case 'b':
            radix = 2;
            break;
        default:
            break;
    }
    std::string num;
    // Yields the lowest digit first, so each one goes in at the front. Testing at the end of the
    // loop makes zero print as "0".
    do {
        num.insert(num.begin(), digs[u % static_cast<uint64_t>(radix)]);
        u /= static_cast<uint64_t>(radix);
    } while (u != 0);
    // Precision is the least number of digits: 7 with precision 3 gives "007". Zero with precision
    // 0 gives no digits at all, though a sign or prefix can remain.
    if (sp.prec >= 0) {
        if (sp.prec == 0 && v == 0) {
            num.clear();
        }
        while (num.size() < static_cast<size_t>(sp.prec)) {
            num.insert(num.begin(), '0');
        }
    }
    // The octal mark is itself a leading zero, so it is dropped when the digits already begin with
    // one; %#o of 0 gives "0", not "00".
    if (verb == 'o' && sp.sharp && num.starts_with('0')) {
        prefix.clear();
    }
    std::string s = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
    s += prefix;
    s += num;
    Spec p = sp;
    // An explicit precision already decides the leading zeros, so the zero flag is ignored and the
    // rest of the width is filled with spaces.
    if (sp.prec >= 0) {
        p.zero = false;
    }
    if (p.zero && !prefix.empty() && !p.minus && p.width > 0) {
        // Zeros go between the prefix and the digits.
        std::string head = s.substr(0, s.size() - num.size());
        Spec q = p;
        // The sign and prefix use up part of the width. For 255 with %#08x the head is "0x", 6
        // columns are left, and the result is "0x0000ff". If the head is wider than the field, the
        // negative width makes pad add nothing.
        q.width = p.width - static_cast<int>(head.size());
        out += head;
        pad(out, num, q, true);
        return;
    }
    pad(out, s, p, true);
}

// Checks the range before narrowing, since the cast could turn a large integer into an unrelated
// valid rune. Surrogates pass here and are replaced later by append_rune.
char32_t as_rune(int64_t v) {
    return v < 0 || v > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(v);
}

// Writes a rune in single quotes. The single quote and backslash are dealt with first; a double
// quote needs no escape here and goes out as it is.
void quote_rune_literal(std::string& out, char32_t r) {
    out += '\'';
    if (r == '\'') {
        out += "\\'";
    } else if (r == '\\') {
        out += "\\\\";
    } else if (is_printable(r)) {
        append_rune(out, r);
    } else {
        // Borrows the escapes of append_quoted and strips its double quotes: rune 7 comes back as
        // "\a" in quotes and ends up as '\a'.
        std::string q;
        std::string tmp;
        append_rune(tmp, r);
        append_quoted(q, tmp);
        out.append(q, 1, q.size() - 2);
    }
    out += '\'';
}

// Declared early because print_value and bad_verb call each other.
void print_value(std::string& out, const Value& v, char verb, const Spec& sp, int depth);

// Writes the marker for a verb that does not fit the value, with the value's type and plain text
// inside. The inner print uses 'v', which print_value accepts for every kind, so the two cannot
// call each other forever.
void bad_verb(std::string& out, const Value& v, char verb) {
    out += "%!";
    append_rune(out, static_cast<unsigned char>(verb));
    out += '(';
    if (v.is_nil()) {
        out += "<nil>";
    } else {
        out += type_name(v);
        out += '=';
        print_value(out, v, 'v', Spec{}, 0);
    }
    out += ')';
}

void format_string(std::string& out, std::string_view s, char verb, const Spec& sp) {
    switch (verb) {
        case 'v':
        case 's': {
            // Precision counts runes, so a multi-byte character is never cut in half. The loop
            // ends early when the string is shorter.
            if (sp.prec >= 0) {
                size_t i = 0;
                for (int n = 0; n < sp.prec && i < s.size(); ++n) {
                    size_t len = 1;
                    decode_rune(s, i, len);
                    i += len;
                }
                s = s.substr(0, i);
            }
            pad(out, s, sp, false);
            return;
        }
        case 'q': {
            std::string q;
            // Quoting happens before padding, so the quotes and escapes count towards the width.
            // Precision has no effect on q.
            append_quoted(q, s);
            pad(out, q, sp, false);
            return;
        }
        default: {
            // x, X: hex of the bytes
            const char* digs = verb == 'X' ? base::kHexUpper : base::kHexLower;
            std::string h;
            for (unsigned char c : s) {
                // The space flag separates the bytes: "hi" gives "68 69" instead of "6869".
                if (sp.space && !h.empty()) {
                    h += ' ';
                }
                h += digs[c >> 4];
                h += digs[c & 15];
            }
            pad(out, h, sp, false);
            return;
        }
    }
}

// Central dispatch on kind and verb. `depth` is 0 for the value handed in and grows inside
// containers and optionals; it affects how nil prints and whether a record gets an '&'. Containers
// accept any verb and pass it on with the same Spec, so a verb that does not fit is reported per
// element.
void print_value(std::string& out, const Value& v, char verb, const Spec& sp, int depth) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null:
        case K::Missing:
            // Inside a list, map or record a nil prints the same for every verb.
            if (verb == 'v' || depth > 0) {
                pad(out, "<nil>", sp, false);
            } else {
                bad_verb(out, v, verb);
            }
            return;
        case K::Bool:
            if (verb == 'v' || verb == 't') {
                pad(out, v.as_bool() ? "true" : "false", sp, false);
            } else {
                bad_verb(out, v, verb);
            }
            return;
        case K::Int:
            switch (verb) {
                case 'v':
                case 'd':
                case 'x':
                case 'X':
                case 'o':
                case 'O':
                case 'b':
                    format_int(out, v.as_int(), verb, sp);
                    return;
                case 'c': {
                    std::string s;
                    append_rune(s, as_rune(v.as_int()));
                    pad(out, s, sp, false);
                    return;
                }
                case 'q': {
                    std::string s;
                    quote_rune_literal(s, as_rune(v.as_int()));
                    pad(out, s, sp, false);
                    return;
                }
                case 'U': {
                    char buf[32];
                    // At least four hex digits, so 65 prints as U+0041.
                    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v.as_int()));
                    pad(out, buf, sp, false);
                    return;
                }
                default:
                    bad_verb(out, v, verb);
                    return;
            }
        case K::Float:
            switch (verb) {
                case 'v':
                case 'g':
                case 'G':
                case 'e':
                case 'E':
                case 'f':
                case 'F':
                case 'x':
                case 'X':
                    format_float(out, v.as_float(), verb, sp);
                    return;
                default:
                    bad_verb(out, v, verb);
                    return;
            }
        case K::String:
            if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
                format_string(out, v.as_string(), verb, sp);
            } else {
                bad_verb(out, v, verb);
            }
            return;
        case K::Time:
            if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
                format_string(out, v.as_time().to_string(), verb, sp);
            } else {
                bad_verb(out, v, verb);
            }
            return;
        case K::List: {
            out += '[';
            const auto& items = v.as_list();
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0) {
                    out += ' ';
                }
                // Width applies to each element and not to the list as a whole: %3d on 1 and 2
                // gives "[  1   2]".
                print_value(out, items[i], verb, sp, depth + 1);
            }
            out += ']';
            return;
        }
        case K::Map: {
            out += "map[";
            const Map& m = v.as_map();
            bool first = true;
            // sorted_order() supplies the indexes to visit, and key_at and value_at must be given
            // the same one to keep an entry together. Keys are formatted with the verb too, so one
            // that suits the values can still be reported for the keys.
            for (size_t i : m.sorted_order()) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                print_value(out, Value(m.key_at(i)), verb, sp, depth + 1);
                out += ':';
                print_value(out, m.value_at(i), verb, sp, depth + 1);
            }
            out += ']';
            return;
        }
        case K::Record: {
            out += '{';
            const auto fields = v.record_fields();
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) {
                    out += ' ';
                }
                if (sp.field_names) {
                    out += v.record_type().field_name(i);
                    out += ':';
                }
                print_value(out, fields[i], verb, sp, depth + 1);
            }
            out += '}';
            return;
        }
        case K::Optional: {
            const Value* inner = v.optional_value();
            if (inner == nullptr) {
                // Unlike a plain nil, an empty optional depends on the verb at any depth: v gives
                // "<nil>", d gives "0", and the others give a marker with the type name.
                if (verb == 'v') {
                    pad(out, "<nil>", sp, false);
                } else if (verb == 'd') {
                    pad(out, "0", sp, true);
                } else {
                    out += "%!";
                    out += verb;
                    out += '(';
                    out += type_name(v);
                    out += "=<nil>)";
                }
                return;
            }
            // Only an outermost optional marks its record with '&'. The contents are printed one
            // level deeper, so optionals inside it add no further mark.
            if (depth == 0 && inner->kind() == K::Record) {
                out += '&';
            }
            print_value(out, *inner, verb, sp, depth + 1);
            return;
        }
    }
}

// Writes the low 16 bits as four digits, highest first; higher bits would be lost, so callers pass
// runes up to 0xFFFF.
void append_hex4(std::string& out, char32_t r, const char* digs) {
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += digs[(r >> shift) & 15];
    }
}

}  // namespace

// Decodes the rune at `i`, which must be less than s.size(). Malformed input returns U+FFFD with
// `len` 1, so loops adding `len` always advance, one byte at a time through bad data. A real
// U+FFFD has `len` 3, which lets append_quoted tell the two apart.
char32_t decode_rune(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) {
        return b0;
    }
    int need = 0;
    char32_t r = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms, and bytes above F4 would exceed U+10FFFF, so
    // neither counts as a lead byte. 80 to BF are continuation bytes and cannot start a rune.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        r = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        r = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        r = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0xFFFD;
    }
    if (i + static_cast<size_t>(need) >= s.size()) {
        return 0xFFFD;
    }
    for (int k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 2, goes to 0x82 and ends as
        // 0x20AC.
        r = (r << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms, such as E0 80 80 for 0. Surrogates are refused as well, since
    // UTF-8 does not allow them.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        return 0xFFFD;
    }
    len = static_cast<size_t>(need) + 1;
    return r;
}

// Encodes a rune as one to four bytes. Surrogates and values past U+10FFFF are replaced first, so
// the output is valid UTF-8 for any input; 0x20AC gives E2 82 AC.
void append_rune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        r = 0xFFFD;
    }
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Decides by fixed ranges whether quoting and JavaScript escaping may show a rune as it is. The
// ordinary space counts as printable, but the no-break space, other special spaces, zero-width
// characters, surrogates and the private area at E000 do not. Everything from 0x10000 to 0x10FFFF
// counts as printable.
bool is_printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) {
        return false;
    }
    if (r < 0x7F) {
        return true;
    }
    if (r < 0xA1 || r == 0xAD) {
        return false;
    }
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
        r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
        (r >= 0xD800 && r <= 0xDFFF) || r == 0xFFFE || r == 0xFFFF || r > 0x10FFFF) {
        return false;
    }
    return true;
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t r = decode_rune(s, i, len);
        // Length 1 marks a malformed byte, which is shown as \xff or the like so that its exact
        // value stays visible instead of turning into U+FFFD.
        if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            out += "\\x";
            out += base::kHexLower[static_cast<unsigned char>(s[i]) >> 4];
            out += base::kHexLower[static_cast<unsigned char>(s[i]) & 15];
            i += 1;
            continue;
        }
        // Must come before the switch, whose `continue` statements go straight to the next round
        // of the loop.
        i += len;
        switch (r) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (is_printable(r)) {
            append_rune(out, r);
        } else if (r < 0x80) {
            base::append_control_escape(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
            out += "\\u";
            append_hex4(out, r, base::kHexLower);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
            out += buf;
        }
    }
    out += '"';
}

// Writes a value as %v would. Strings and integers are the short cut: they are appended directly,
// with the same result as print_value and a default Spec.
void append_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String:
            out += v.as_string();
            return;
        case Value::Kind::Int: {
            // An int64_t needs at most 20 characters, sign included, so to_chars always fits.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            out.append(buf, r.ptr);
            return;
        }
        default:
            print_value(out, v, 'v', Spec{}, 0);
    }
}

// Differs from append_value in two ways: a nil reads "<no value>", and an optional is unwrapped
// first, so a record inside it prints without the '&'.
void append_action_value(std::string& out, const Value& v) {
    if (v.is_nil()) {
        out += "<no value>";
        return;
    }
    if (v.kind() == Value::Kind::Optional) {
        const Value* inner = v.optional_value();
        if (inner == nullptr) {
            out += "<nil>";
        } else {
            append_value(out, *inner);
        }
        return;
    }
    append_value(out, v);
}

void append_sprint(std::string& out, std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const bool is_str = args[i].kind() == Value::Kind::String;
        // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives
        // "1 2a3". append_sprintln puts one between all of them.
        if (i > 0 && !is_str && args[i - 1].kind() != Value::Kind::String) {
            out += ' ';
        }
        append_value(out, args[i]);
    }
}

void append_sprintln(std::string& out, std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        append_value(out, args[i]);
    }
    out += '\n';
}

void append_sprintf(std::string& out, std::string_view f, std::span<const Value> args) {
    // Index of the next unused argument. Star widths and precisions take from the same list as the
    // verbs, and what is left at the end is reported as extra.
    size_t argi = 0;
    size_t i = 0;
    while (i < f.size()) {
        size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) {
            out += f.substr(i);
            break;
        }
        out += f.substr(i, pct - i);
        i = pct + 1;
        Spec sp;
        // Flags may come in any order and repeat. A minus cancels the zero flag whichever is read
        // first, so %-05d and %0-5d mean the same.
        for (; i < f.size(); ++i) {
            const char c = f[i];
            if (c == '-') {
                sp.minus = true;
                sp.zero = false;
            } else if (c == '+') {
                sp.plus = true;
            } else if (c == '#') {
                sp.sharp = true;
            } else if (c == ' ') {
                sp.space = true;
            } else if (c == '0') {
                sp.zero = !sp.minus;
            } else {
                break;
            }
        }
        // Reads a width or precision, either digits or '*', and leaves `dst` alone if neither is
        // there. With "%*d" and the arguments 5 and 42, the star takes the 5 before the verb gets
        // the 42. A star argument that is not an integer is used up too.
        auto number = [&](int& dst) {
            if (i < f.size() && f[i] == '*') {
                ++i;
                if (argi < args.size() && args[argi].kind() == Value::Kind::Int) {
                    dst = static_cast<int>(args[argi].as_int());
                    ++argi;
                    return;
                }
                out += "%!(BADWIDTH)";
                ++argi;
                return;
            }
            if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                dst = 0;
                while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                    dst = dst * 10 + (f[i] - '0');
                    ++i;
                }
            }
        };
        number(sp.width);
        // A negative star width asks for left alignment, so -8 becomes the minus flag with width
        // 8. The limit is -1 because that value means no width.
        if (sp.width < -1) {
            sp.minus = true;
            sp.width = -sp.width;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A point without digits means precision 0. A negative star precision counts as not
            // given.
            sp.prec = 0;
            number(sp.prec);
            if (sp.prec < 0) {
                sp.prec = -1;
            }
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        size_t len = 1;
        const char32_t verb = decode_rune(f, i, len);
        i += len;
        // Comes before the argument check because %% uses up no argument and works with an empty
        // list.
        if (verb == '%') {
            out += '%';
            continue;
        }
        // The loop goes on after a missing argument, so later text still appears: "%d!" without
        // arguments gives "%!d(MISSING)!".
        if (argi >= args.size()) {
            out += "%!";
            append_rune(out, verb);
            out += "(MISSING)";
            continue;
        }
        const Value& a = args[argi++];
        if (verb == 'T') {
            pad(out, a.is_nil() ? "<nil>" : type_name(a), sp, false);
            continue;
        }
        // print_value takes the verb as a char, so a verb outside ASCII has to be reported here,
        // before the cast would cut it down.
        if (verb > 0x7F) {
            out += "%!";
            append_rune(out, verb);
            out += '(';
            out += type_name(a);
            out += '=';
            append_value(out, a);
            out += ')';
            continue;
        }
        // For v the plus asks for field names. It is cleared so that the numbers within the value
        // do not gain a plus sign.
        if (verb == 'v' && sp.plus) {
            sp.plus = false;
            sp.field_names = true;
        }
        print_value(out, a, static_cast<char>(verb), sp, 0);
    }
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) {
                out += ", ";
            }
            if (args[k].is_nil()) {
                out += "<nil>";
                continue;
            }
            out += type_name(args[k]);
            out += '=';
            append_value(out, args[k]);
        }
        out += ')';
    }
}

// Joins arguments into one string with the spacing of append_sprint, but prints each like an
// action, so a nil reads "<no value>". A single string is returned as it is, without further
// formatting.
std::string args_string(std::span<const Value> args) {
    if (args.size() == 1 && args[0].kind() == Value::Kind::String) {
        return args[0].as_string();
    }
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) {
        const Value& a = args[i];
        const bool is_str = a.kind() == Value::Kind::String;
        if (i > 0 && !is_str && args[i - 1].kind() != Value::Kind::String) {
            s += ' ';
        }
        append_action_value(s, a);
    }
    return s;
}

// Works byte by byte, which suits UTF-8 because bytes of multi-byte characters never equal these
// ASCII ones. Both quotes are replaced, so the text also fits inside quoted attribute values. NUL
// becomes the three bytes of U+FFFD.
void append_html_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\0':
                out += "\xEF\xBF\xBD";
                break;
            default:
                out += c;
        }
    }
}

void append_js_escaped(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            ++i;
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\'':
                    out += "\\'";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '<':
                    out += "\\u003C";
                    break;
                case '>':
                    out += "\\u003E";
                    break;
                case '&':
                    out += "\\u0026";
                    break;
                case '=':
                    out += "\\u003D";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        out += "\\u";
                        append_hex4(out, static_cast<unsigned char>(c), base::kHexUpper);
                    } else {
                        out += c;
                    }
            }
            continue;
        }
        size_t len = 1;
        char32_t r = decode_rune(s, i, len);
        // U+2028 and U+2029 are not printable here and so get escaped, which matters because
        // JavaScript treats them as line terminators. Runes above 0xFFFF count as printable, so
        // four hex digits hold any rune that reaches the other branch.
        if (is_printable(r)) {
            out.append(s.substr(i, len));
        } else {
            out += "\\u";
            append_hex4(out, r, base::kHexUpper);
        }
        i += len;
    }
}

// Encodes for a query string: letters, digits and - _ . ~ stay, a space becomes '+', and a real
// '+' therefore has to become %2B. Other characters are encoded byte by byte, so the two bytes C3
// A9 give %C3%A9.
void append_query_escaped(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += base::kHexUpper[c >> 4];
            out += base::kHexUpper[c & 15];
        }
    }
}

}  // namespace tmpl
