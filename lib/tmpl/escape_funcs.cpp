/*
 * Turns template values into escaped text under the names that rewritten pipelines carry, and
 * renders values as JavaScript literals. find_escaper looks a name up in a fixed table. Entries
 * built from on_text reduce their arguments to one text, through stringify unless a lone string or
 * integer allows a shortcut, and pass it to a text escaper. js_value_escaper goes through
 * append_js_value instead, where json_of and json_record call each other to build JSON before
 * padding or an error comment is added. No state is kept between calls.
 */
#include "tmpl/escape_funcs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "tmpl/escape_text.h"
#include "tmpl/print.h"

namespace tmpl::esc {

namespace {

// An optional holding a value stands for that value.
const Value& indirect(const Value& v) {
    const Value* p = &v;
    // Unwraps nested optionals down to the innermost value. An empty optional is returned itself,
    // so callers can still see that nothing is there.
    while (p->kind() == Value::Kind::Optional && p->optional_value() != nullptr) {
        p = p->optional_value();
    }
    return *p;
}

// `kDigitsAsIs`: the escaper leaves a number's digits and sign as they are.
template <void (*Escape)(std::string_view, std::string&), bool kDigitsAsIs = false>
void on_text(std::span<const Value> args, std::string& out) {
    if (args.size() == 1) {
        // The common case: a string escaped in place, without a copy.
        const Value& v = indirect(args[0]);
        if (v.kind() == Value::Kind::String) {
            Escape(v.as_string(), out);
            return;
        }
        if (v.kind() == Value::Kind::Int) {
            // A number (an id, a count) printed on the stack.
            char buf[24];
            // A 64-bit integer takes at most 20 characters with its sign, so the buffer cannot run
            // out. to_chars writes no terminator, which is why the length comes from the end
            // pointer.
            const auto end = std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr;
            const std::string_view digits(buf, static_cast<size_t>(end - buf));
            if constexpr (kDigitsAsIs) {
                out.append(digits);
            } else {
                Escape(digits, out);
            }
            return;
        }
    }
    // Several arguments, floats, flags and nil end up here, and stringify drops the nil ones.
    Escape(stringify(args), out);
}

// Writes nothing, so a value placed in a comment leaves no trace in the page.
void comment_escaper(std::span<const Value>, std::string&) {}

// A single value keeps its type, so a list becomes an array literal. Several values are first
// printed into one string, which then becomes one string literal.
void js_value_escaper(std::span<const Value> args, std::string& out) {
    if (args.size() == 1) {
        // Passed on without unwrapping, because json_of opens optionals itself.
        append_js_value(out, args[0]);
        return;
    }
    std::vector<Value> items;
    items.reserve(args.size());
    for (const Value& a : args) {
        items.push_back(indirect(a));
    }
    std::string s;
    append_sprint(s, items);
    append_js_value(out, Value(std::move(s)));
}

// Joins the arguments into plain text and escapes nothing; that is left to a later command. Unlike
// stringify, it keeps nil arguments in the list it prints.
void eval_args(std::span<const Value> args, std::string& out) {
    if (args.size() == 1 && indirect(args[0]).kind() == Value::Kind::String) {
        out += indirect(args[0]).as_string();
        return;
    }
    std::vector<Value> items;
    items.reserve(args.size());
    for (const Value& a : args) {
        items.push_back(indirect(a));
    }
    append_sprint(out, items);
}

struct Entry {
    std::string_view name;
    EscaperFn fn;
};

// The first three entries share one instance, which copies integers unescaped: escape_html changes
// neither digits nor a minus sign. The array size is written out, so it has to grow with each new
// entry.
const std::array<Entry, 16> kEscapers = {{
    {kEscHtml, on_text<escape_html, true>},
    {kEscRcdata, on_text<escape_html, true>},
    {kEscAttr, on_text<escape_html, true>},
    {kEscUnquoted, on_text<escape_html_unquoted>},
    {kEscName, on_text<filter_html_name>},
    {kEscComment, comment_escaper},
    {kEscUrlFilter, on_text<filter_url>},
    {kEscUrlNormalize, on_text<normalize_url>},
    {kEscUrlQuery, on_text<escape_url>},
    {kEscSrcset, on_text<escape_srcset>},
    {kEscJsValue, js_value_escaper},
    {kEscJsString, on_text<escape_js_string>},
    {kEscJsRegexp, on_text<escape_js_regexp>},
    {kEscCss, on_text<escape_css>},
    {kEscCssValue, on_text<filter_css_value>},
    {kEvalArgs, eval_args},
}};

// JSON text of a string, with the characters that matter to HTML escaped.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        Rune r = decode_rune(s, i);
        char32_t cp = r.cp;
        // Length 1 marks a byte that does not decode. A genuine U+FFFD in the text is three bytes
        // long and is copied unchanged further down.
        if (cp == 0xFFFD && r.len == 1) {
            out += "\\ufffd";
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
            // Six characters and the terminator fit, since the code points that reach this branch
            // have at most four hex digits.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(s.substr(i, r.len));
        }
        i += r.len;
    }
    out += '"';
}

// JSON numbers: the shortest digits that read back the same, written as a
// plain decimal, with an exponent only for very small or large magnitudes.
std::optional<std::string> json_float(double d) {
    // JSON has no spelling for these, so the empty result makes json_of report an error.
    if (std::isnan(d) || std::isinf(d)) {
        return std::nullopt;
    }
    char buf[64];
    // The scientific form separates digits from magnitude: 1234.5 gives 1.2345e+03. The code below
    // moves the decimal point by that exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    double a = std::fabs(d);
    // Zero is excluded because it is below 1e-6 yet has to come out as a plain 0.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // e-07 reads e-7.
        size_t n = s.size();
        // Only negative exponents need this: a positive one that gets here is at least 21 and has
        // no leading zero.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
            s.erase(n - 2, 1);
        }
        return s;
    }
    bool negative = s[0] == '-';
    size_t e = s.find('e');
    const auto exponent = static_cast<int>(base::ParseInt(std::string_view(s).substr(e + 1)).value_or(0));
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i) {
        if (s[i] != '.') {
            digits += s[i];
        }
    }
    // Digits before the decimal point.
    int point = exponent + 1;
    std::string out = negative ? "-" : "";
    // For 0.00012 the digits are 12 and the exponent is -4, so point is -3 and three zeros go
    // between "0." and the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // For 1500 the digits are 15 and point is 4, so two zeros are added.
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        // For 1234.5 the digits are 12345 and point is 4, which splits them into 1234 and 5.
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

std::string float_error_text(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    return d > 0 ? "+Inf" : "-Inf";
}

// Points into the record and its type, so an entry is valid only while that record is alive and
// unchanged.
struct JsonField {
    const std::string* name;
    const Value* value;
    int depth;
};

// The fields of a record as JSON sees them: an embedded record's fields are
// promoted, a shallower field hides deeper ones of its name, and names that
// clash at the same depth are left out.
void collect_fields(const Value& rec, int depth, std::vector<JsonField>& out) {
    const RecordType& type = rec.record_type();
    const std::span<const Value> values = rec.record_fields();
    for (size_t i = 0; i < type.size(); ++i) {
        const Value& v = values[i];
        if (type.embedded(i)) {
            const Value& inner = indirect(v);
            if (inner.kind() == Value::Kind::Record) {
                // Promoted fields take the place of the embedded record in the order, one level
                // deeper than its siblings.
                collect_fields(inner, depth + 1, out);
                continue;
            }
            if (v.kind() == Value::Kind::Optional) {
                continue;  // an absent embedded record adds nothing
            }
        }
        // The value is stored without unwrapping, so an ordinary field with an empty optional is
        // still listed and prints as null.
        out.push_back({&type.field_name(i), &v, depth});
    }
}

// Returns the error text, or nothing on success. After an error `out` holds a half-written
// document that the caller has to discard.
std::optional<std::string> json_of(const Value& v, std::string& out);

std::optional<std::string> json_record(const Value& v, std::string& out) {
    std::vector<JsonField> fields;
    collect_fields(v, 0, fields);
    out += '{';
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        const JsonField& f = fields[i];
        int best = f.depth;
        int count_at_best = 0;
        // Finds the shallowest depth at which this name occurs and how often it occurs there. An
        // outer Id at depth 0 beats an embedded one at depth 1, while two embedded records that
        // both have Id at depth 1 give a count of 2 and neither is written.
        for (const JsonField& g : fields) {
            if (*g.name == *f.name) {
                if (g.depth < best) {
                    best = g.depth;
                    // Matches counted so far were deeper than this one and no longer matter.
                    count_at_best = 0;
                }
                if (g.depth == best) {
                    ++count_at_best;
                }
            }
        }
        if (best != f.depth || count_at_best != 1) {
            continue;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        append_json_string(out, *f.name);
        out += ':';
        if (auto err = json_of(*f.value, out)) {
            return err;
        }
    }
    out += '}';
    return std::nullopt;
}

std::optional<std::string> json_of(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Missing:
            out += "null";
            return std::nullopt;
        case Value::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return std::nullopt;
        case Value::Kind::Int:
            out += std::to_string(v.as_int());
            return std::nullopt;
        case Value::Kind::Float: {
            auto s = json_float(v.as_float());
            if (!s) {
                return "json: unsupported value: " + float_error_text(v.as_float());
            }
            out += *s;
            return std::nullopt;
        }
        case Value::Kind::String:
            append_json_string(out, v.as_string());
            return std::nullopt;
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& item : v.as_list()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (auto err = json_of(item, out)) {
                    return err;
                }
            }
            out += ']';
            return std::nullopt;
        }
        case Value::Kind::Map: {
            const Map& m = v.as_map();
            out += '{';
            bool first = true;
            // Going through the keys in sorted order makes the same map give the same text each
            // time.
            for (size_t i : m.sorted_order()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_json_string(out, m.key_at(i));
                out += ':';
                if (auto err = json_of(m.value_at(i), out)) {
                    return err;
                }
            }
            out += '}';
            return std::nullopt;
        }
        case Value::Kind::Record:
            return json_record(v, out);
        case Value::Kind::Optional:
            // Recursion opens optionals nested in optionals; an empty one at any level becomes
            // null.
            if (const Value* inner = v.optional_value()) {
                return json_of(*inner, out);
            }
            out += "null";
            return std::nullopt;
        case Value::Kind::Time:
            append_json_string(out, v.as_time().format("2006-01-02T15:04:05.999999999Z07:00"));
            return std::nullopt;
    }
    // Reached for a kind the switch does not name; null keeps the result a valid literal.
    out += "null";
    return std::nullopt;
}

// ASCII is enough here, because JSON text starts and ends with a quote, a bracket, a sign, a digit
// or a letter of true, false or null.
bool is_js_ident_part(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '$' ||
           ch == '_';
}

}  // namespace

EscaperFn find_escaper(std::string_view name) {
    for (const Entry& e : kEscapers) {
        if (e.name == name) {
            return e.fn;
        }
    }
    return nullptr;
}

std::string stringify(std::span<const Value> args) {
    if (args.size() == 1) {
        const Value& v = indirect(args[0]);
        if (v.kind() == Value::Kind::String) {
            return v.as_string();
        }
        // A lone nil value falls through to the list below, where it is skipped and nothing is
        // left to print.
        if (!args[0].is_nil()) {
            // One value (a number, a flag) is printed without building a list for it.
            std::string s;
            append_sprint(s, std::span<const Value>(&v, 1));
            return s;
        }
    }
    std::vector<Value> items;
    items.reserve(args.size());
    for (const Value& a : args) {
        if (!a.is_nil()) {
            items.push_back(indirect(a));
        }
    }
    std::string s;
    append_sprint(s, items);
    return s;
}

// The JSON is built in a string of its own, so that a failure halfway leaves none of it in `out`.
void append_js_value(std::string& out, const Value& v) {
    std::string json;
    if (auto err = json_of(v, json)) {
        // The blank keeps a preceding '/' from making a line comment of it.
        std::string why = *err;
        // A comment end inside the message would close the comment early and let the rest run as
        // code. The search resumes three characters on, just past the replacement.
        for (size_t p = why.find("*/"); p != std::string::npos; p = why.find("*/", p + 3)) {
            why.replace(p, 2, "* /");
        }
        out += " /* ";
        out += why;
        // The null after the comment keeps the surrounding expression complete, and the blank
        // keeps it apart from a following name.
        out += " */null ";
        return;
    }
    // A name or number must not run into a neighbouring keyword: x in{{.}}.
    bool pad = is_js_ident_part(json.front()) || is_js_ident_part(json.back());
    // So 42 gets blanks on both sides, and so does -5 because it ends in a digit, while a quoted
    // string or a list gets none.
    if (pad) {
        out += ' ';
    }
    out += json;
    if (pad) {
        out += ' ';
    }
}

}  // namespace tmpl::esc
