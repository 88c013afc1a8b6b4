/*
 * Turns untrusted text into a form that fits one spot of an HTML page, and decodes HTML and CSS
 * escapes back into text. The escapers share one pattern: walk the input, copy the untouched runs
 * whole, and write a replacement where a lookup function gives one. The filters instead judge the
 * whole value and write kFilterFailsafe when they refuse it. Filtering and encoding of addresses
 * are separate steps, since filter_url checks only the scheme and normalize_url only rewrites
 * bytes; escape_srcset does both for each candidate. No state is kept between calls, and the
 * appending functions leave what `out` already holds in place.
 */
#include "tmpl/escape_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "tmpl/escape_attr.h"
#include "tmpl/print.h"

namespace tmpl::esc {

namespace {

bool is_html_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
}
bool is_ascii_alnum(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Replaces the characters that `table` names, rune by rune. Bad UTF-8 bytes
// pass unchanged.
template <class Table>
void replace_runes(std::string_view s, const Table& replacement, std::string& out) {
    // `written` is the end of the input already dealt with, so s[written, i) is the pending run
    // that needs no change. An empty replacement means "keep the rune", so a table cannot delete
    // one. `s` must not view `out`, as an append may move the buffer.
    size_t written = 0;
    for (size_t i = 0; i < s.size();) {
        Rune r = decode_rune(s, i);
        std::string_view repl = replacement(r.cp);
        if (!repl.empty()) {
            out.append(s.substr(written, i - written));
            out.append(repl);
            written = i + r.len;
        }
        i += r.len;
    }
    out.append(s.substr(written));
}

std::string_view html_replacement(char32_t cp) {
    switch (cp) {
        case 0:
            // U+FFFD in UTF-8. The quoted form can hold the raw character, while the unquoted
            // table below writes it as a reference.
            return "\xEF\xBF\xBD";
        case '"':
            return "&#34;";
        case '&':
            return "&amp;";
        case '\'':
            return "&#39;";
        // A page read as UTF-7 would take "+ADw-" for '<', which a bare plus makes possible.
        case '+':
            return "&#43;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return {};
    }
}

std::string_view html_unquoted_replacement(char32_t cp) {
    // Only what an unquoted value needs beyond the quoted table is listed; the rest falls through
    // to html_replacement. NUL must be caught here first, or the shared table would answer with
    // the raw U+FFFD.
    switch (cp) {
        case 0:
            return "&#xfffd;";
        case '\t':
            return "&#9;";
        case '\n':
            return "&#10;";
        case '\v':
            return "&#11;";
        case '\f':
            return "&#12;";
        case '\r':
            return "&#13;";
        case ' ':
            return "&#32;";
        case '=':
            return "&#61;";
        case '`':
            // Some browsers take it for a quote.
            return "&#96;";
        default:
            return html_replacement(cp);
    }
}

// Control characters below U+0020 as JS escapes.
std::string_view js_low_replacement(char32_t cp, std::array<char, 7>& buf) {
    switch (cp) {
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(cp));
            return std::string_view(buf.data(), 6);
    }
}

// The JS escapes shared by strings and regexps: line ends and the characters
// that end an HTML attribute or tag, written as hex so the output can sit in one.
std::string_view js_common_replacement(char32_t cp) {
    switch (cp) {
        case '"':
            return "\\u0022";
        case '&':
            return "\\u0026";
        case '\'':
            return "\\u0027";
        case '+':
            return "\\u002b";
        // Inside a regexp literal a bare slash would end it; in a string the backslash has no
        // effect on the value.
        case '/':
            return "\\/";
        case '<':
            return "\\u003c";
        case '>':
            return "\\u003e";
        case '\\':
            return "\\\\";
        // U+2028 and U+2029 count as line ends in JavaScript and so cannot stand raw in a regexp
        // literal, nor in a string literal before ECMAScript 2019.
        case 0x2028:
            return "\\u2028";
        case 0x2029:
            return "\\u2029";
        default:
            return {};
    }
}

void js_replace(std::string_view s, std::string_view (*special)(char32_t), std::string& out) {
    // One buffer serves the whole run: replace_runes copies each replacement into `out` before it
    // asks for the next, so the view is never read after being overwritten.
    std::array<char, 7> buf{};
    replace_runes(
        s,
        [&](char32_t cp) -> std::string_view {
            // Control characters are settled before `special` is asked, so the string and regexp
            // tables need no entries for them.
            if (cp < 0x20) {
                return js_low_replacement(cp, buf);
            }
            return special(cp);
        },
        out);
}

std::string_view js_string_replacement(char32_t cp) {
    // The one character that strings escape beyond the shared set; the regexp table lets a
    // backquote through.
    if (cp == '`') {
        return "\\u0060";
    }
    return js_common_replacement(cp);
}

std::string_view js_regexp_replacement(char32_t cp) {
    switch (cp) {
        case '$':
            return "\\$";
        case '(':
            return "\\(";
        case ')':
            return "\\)";
        case '*':
            return "\\*";
        case '-':
            return "\\-";
        case '.':
            return "\\.";
        case '?':
            return "\\?";
        case '[':
            return "\\[";
        case ']':
            return "\\]";
        case '^':
            return "\\^";
        case '{':
            return "\\{";
        case '|':
            return "\\|";
        case '}':
            return "\\}";
        default:
            return js_common_replacement(cp);
    }
}

std::string_view css_replacement(char32_t cp) {
    // The hex escapes are short and carry no terminator. escape_css adds a blank where the next
    // character would otherwise be read as part of the escape, so these strings must not be
    // written without that check.
    switch (cp) {
        case 0:
            return "\\0";
        case '\t':
            return "\\9";
        case '\n':
            return "\\a";
        case '\f':
            return "\\c";
        case '\r':
            return "\\d";
        case '"':
            return "\\22";
        case '&':
            return "\\26";
        case '\'':
            return "\\27";
        case '(':
            return "\\28";
        case ')':
            return "\\29";
        case '+':
            return "\\2b";
        case '/':
            return "\\2f";
        case ':':
            return "\\3a";
        case ';':
            return "\\3b";
        case '<':
            return "\\3c";
        case '>':
            return "\\3e";
        case '\\':
            return "\\\\";
        case '{':
            return "\\7b";
        case '}':
            return "\\7d";
        default:
            return {};
    }
}

// Percent-encodes `s` onto `out`. With `keep_structure`, reserved characters
// and valid escapes stay. Returns whether anything changed.
bool percent_encode(std::string_view s, bool keep_structure, std::string& out) {
    // Works on bytes, not runes, so a two-byte character becomes two escapes: U+00E9 gives
    // "%c3%a9". A `continue` in the switch leaves the byte in the pending run, while a `break`
    // sends it on to be encoded.
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        switch (ch) {
            case '!':
            case '#':
            case '$':
            case '&':
            case '*':
            case '+':
            case ',':
            case '/':
            case ':':
            case ';':
            case '=':
            case '?':
            case '@':
            case '[':
            case ']':
                if (keep_structure) {
                    continue;
                }
                break;
            case '-':
            case '.':
            case '_':
            case '~':
                continue;
            case '%':
                // A percent sign stays only in front of two hex digits. With `keep_structure`, "a
                // b%20%zz" becomes "a%20b%20%25zz", and a second pass changes nothing more.
                // Without it "%20" becomes "%2520", so that mode must run only once over a value.
                if (keep_structure && i + 2 < s.size() && base::is_hex_digit(s[i + 1]) &&
                    base::is_hex_digit(s[i + 2])) {
                    continue;
                }
                break;
            default:
                if (is_ascii_alnum(ch)) {
                    continue;
                }
                break;
        }
        out.append(s.substr(written, i - written));
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(ch));
        out.append(buf, 3);
        written = i + 1;
    }
    out.append(s.substr(written));
    // `written` is at least 1 after the first replacement, even one at index 0, so zero means that
    // nothing was encoded.
    return written != 0;
}

// One candidate of a srcset: an address and optional size words.
void filter_srcset_candidate(std::string_view s, std::string& out) {
    // Splits the candidate into leading blanks, the address up to the next blank, and the rest. A
    // candidate that is empty or all blank has an empty address, which passes as relative, so its
    // blanks are copied as they are.
    size_t start = 0;
    while (start < s.size() && is_html_space(s[start])) {
        ++start;
    }
    size_t end = s.size();
    for (size_t i = start; i < s.size(); ++i) {
        if (is_html_space(s[i])) {
            end = i;
            break;
        }
    }
    std::string_view url = s.substr(start, end - start);
    if (is_safe_url(url)) {
        // The size words may hold only ASCII letters, digits and blanks. "a.png 2x" passes, while
        // the dot in "a.png 1.5x" turns the whole candidate into the failsafe, address included.
        bool metadata_ok = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end), s.end(),
                                       [](char ch) { return is_html_space(ch) || is_ascii_alnum(ch); });
        if (metadata_ok) {
            out.append(s.substr(0, start));
            percent_encode(url, true, out);
            out.append(s.substr(end));
            return;
        }
    }
    // The '#' makes the refused address a mere fragment, as in filter_url.
    out += '#';
    out.append(kFilterFailsafe);
}

std::string_view skip_css_space(std::string_view s) {
    // Removes at most one blank, counting CR LF as one, because a CSS hex escape takes in just a
    // single blank after it. With "\41  b" the second blank is part of the text.
    if (s.empty()) {
        return s;
    }
    switch (s[0]) {
        case '\t':
        case '\n':
        case '\f':
        case ' ':
            return s.substr(1);
        case '\r':
            return s.substr(s.size() >= 2 && s[1] == '\n' ? 2 : 1);
        default:
            return s;
    }
}

bool is_css_name_char(char ch) {
    return is_ascii_alnum(ch) || ch == '-' || ch == '_';
}

// Windows-1252 meanings of the C1 control references &#128; .. &#159;.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// `text` can be longer than one character: some references stand for an ASCII character plus a
// combining mark, and "fjlig" for two letters. `name` has neither the '&' nor the ';'.
struct NamedRef {
    std::string_view name;
    std::string_view text;
};

// The named references whose characters the context machine reacts to: all
// that stand for ASCII. Sorted by name.
constexpr std::array<NamedRef, 49> kNamedRefs = {{
    {"AMP", "&"},
    {"DiacriticalGrave", "`"},
    {"GT", ">"},
    {"Hat", "^"},
    {"LT", "<"},
    {"NewLine", "\n"},
    {"QUOT", "\""},
    {"Tab", "\t"},
    {"UnderBar", "_"},
    {"VerticalLine", "|"},
    {"amp", "&"},
    {"apos", "'"},
    {"ast", "*"},
    {"bne", "=\xE2\x83\xA5"},
    {"bsol", "\\"},
    {"colon", ":"},
    {"comma", ","},
    {"commat", "@"},
    {"dollar", "$"},
    {"equals", "="},
    {"excl", "!"},
    {"fjlig", "fj"},
    {"grave", "`"},
    {"gt", ">"},
    {"lbrace", "{"},
    {"lbrack", "["},
    {"lcub", "{"},
    {"lowbar", "_"},
    {"lpar", "("},
    {"lsqb", "["},
    {"lt", "<"},
    {"midast", "*"},
    {"num", "#"},
    {"nvgt", ">\xE2\x83\x92"},
    {"nvlt", "<\xE2\x83\x92"},
    {"percnt", "%"},
    {"period", "."},
    {"plus", "+"},
    {"quest", "?"},
    {"quot", "\""},
    {"rbrace", "}"},
    {"rbrack", "]"},
    {"rcub", "}"},
    {"rpar", ")"},
    {"rsqb", "]"},
    {"semi", ";"},
    {"sol", "/"},
    {"verbar", "|"},
    {"vert", "|"},
}};

// Names a browser also accepts without the closing ';'. Sorted.
constexpr std::array<std::string_view, 106> kLegacyNames = {
    "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",  "COPY",   "Ccedil",
    "ETH",    "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc", "Igrave", "Iuml",
    "LT",     "Ntilde", "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde", "Ouml",  "QUOT",   "REG",
    "THORN",  "Uacute", "Ucirc",  "Ugrave", "Uuml",   "Yacute", "aacute", "acirc", "acute",  "aelig",
    "agrave", "amp",    "aring",  "atilde", "auml",   "brvbar", "ccedil", "cedil", "cent",   "copy",
    "curren", "deg",    "divide", "eacute", "ecirc",  "egrave", "eth",    "euml",  "frac12", "frac14",
    "frac34", "gt",     "iacute", "icirc",  "iexcl",  "igrave", "iquest", "iuml",  "laquo",  "lt",
    "macr",   "micro",  "middot", "nbsp",   "not",    "ntilde", "oacute", "ocirc", "ograve", "ordf",
    "ordm",   "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",  "raquo",  "reg",
    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times", "uacute", "ucirc",
    "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml",
};

// What a reference to a character outside ASCII reads as here: the machine
// treats every such character alike.
constexpr std::string_view kOtherCharacter = "\xC2\xA0";

const NamedRef* find_ref(std::string_view name) {
    // Binary search by byte value, where upper case sorts before lower case. An entry added to
    // kNamedRefs out of that order could make lookups miss.
    auto it = std::lower_bound(kNamedRefs.begin(), kNamedRefs.end(), name,
                               [](const NamedRef& r, std::string_view n) { return r.name < n; });
    if (it != kNamedRefs.end() && it->name == name) {
        return &*it;
    }
    return nullptr;
}

// Whether `name` is no reference but starts with one of the legacy names
// that stand for ASCII (amp, lt, gt, quot).
bool extends_ascii_legacy_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kAsciiLegacy = {"AMP", "GT", "LT", "QUOT",
                                                                     "amp", "gt", "lt", "quot"};
    // The references that start like one of them.
    static constexpr std::array<std::string_view, 23> kReferences = {
        "gtcc",      "gtcir",      "gtdot",   "gtlPar", "gtquest", "gtrapprox", "gtrarr", "gtrdot",
        "gtreqless", "gtreqqless", "gtrless", "gtrsim", "ltcc",    "ltcir",     "ltdot",  "lthree",
        "ltimes",    "ltlarr",     "ltquest", "ltrPar", "ltri",    "ltrie",     "ltrif",
    };
    // The name must be strictly longer than the legacy name, so "amp" itself does not count.
    // "ltdot" extends "lt" but is a reference in its own right, so the answer for it is false;
    // "ltx" gives true.
    bool extends = std::any_of(kAsciiLegacy.begin(), kAsciiLegacy.end(), [&](std::string_view l) {
        return name.size() > l.size() && name.starts_with(l);
    });
    return extends && std::find(kReferences.begin(), kReferences.end(), name) == kReferences.end();
}

bool is_legacy_name(std::string_view name) {
    // Needs kLegacyNames in byte order, as find_ref does for its own table.
    return std::binary_search(kLegacyNames.begin(), kLegacyNames.end(), name);
}

// Decodes the reference at s[0] == '&'; returns the bytes consumed, 0 when
// it is no reference.
size_t decode_reference(std::string_view s, std::string& out) {
    if (s.size() < 2) {
        return 0;
    }
    if (s[1] == '#') {
        size_t i = 2;
        bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex) {
            ++i;
        }
        size_t digits_start = i;
        uint32_t cp = 0;
        while (i < s.size() && (hex ? base::is_hex_digit(s[i]) : (s[i] >= '0' && s[i] <= '9'))) {
            // Stops accumulating once the value is out of range, so a long run of digits cannot
            // wrap around to a small valid code point. The largest value reached, 0x10FFFF * 16 +
            // 15, fits in 32 bits. The digits are still consumed.
            if (cp <= 0x10FFFF) {
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(base::hex_digit(s[i]));
            }
            ++i;
        }
        if (i == digits_start) {
            return 0;
        }
        // The semicolon is optional for numeric references: "&#60b" gives '<' and leaves the "b".
        if (i < s.size() && s[i] == ';') {
            ++i;
        }
        // &#150; gives index 22 and so U+2013. A few entries of the table map to themselves. Zero,
        // surrogates and values out of range become U+FFFD.
        if (cp >= 0x80 && cp <= 0x9F) {
            cp = kC1Replacements[cp - 0x80];
        } else if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = 0xFFFD;
        }
        tmpl::append_rune(out, cp);
        return i;
    }
    size_t j = 1;
    while (j < s.size() && is_ascii_alnum(s[j])) {
        ++j;
    }
    std::string_view name = s.substr(1, j - 1);
    if (name.empty()) {
        return 0;
    }
    if (j < s.size() && s[j] == ';') {
        // A name with ';' is taken for a reference, unless it only extends an
        // ASCII legacy name ("&quotx;" reads as '"' and "x;").
        if (const NamedRef* r = find_ref(name)) {
            out.append(r->text);
            return j + 1;
        }
        // Names outside the ASCII table end up as the same single character whether they exist or
        // not: both "&eacute;" and "&foo;" give U+00A0. The decoded text therefore keeps the ASCII
        // characters but is no faithful copy of the rest.
        if (!extends_ascii_legacy_name(name)) {
            out.append(kOtherCharacter);
            return j + 1;
        }
    }
    // Without ';' the longest legacy name that starts the run counts.
    for (size_t len = name.size(); len >= 2; --len) {
        std::string_view prefix = name.substr(0, len);
        if (is_legacy_name(prefix)) {
            const NamedRef* r = find_ref(prefix);
            out.append(r != nullptr ? r->text : kOtherCharacter);
            return 1 + len;
        }
    }
    return 0;
}

#if defined(__SSE2__)
// Bit k set where byte k of `b` is one that escape_html replaces.
unsigned html_special_bits(__m128i b) {
    // The comparison with zero finds NUL; the loop adds the other six characters. This set must
    // match the `special` table and html_replacement in escape_html, or results would depend on
    // where in the text a character stands.
    __m128i m = _mm_cmpeq_epi8(b, _mm_setzero_si128());
    for (char c : {'"', '&', '\'', '+', '<', '>'}) {
        m = _mm_or_si128(m, _mm_cmpeq_epi8(b, _mm_set1_epi8(c)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

}  // namespace

Rune decode_rune(std::string_view s, size_t i) {
    // The qualified name is needed, as a plain decode_rune would call this function again. Callers
    // here pass an index below s.size() and step forward by `len`, so a length of zero would keep
    // their loops from ending.
    size_t len = 1;
    char32_t cp = tmpl::decode_rune(s, i, len);
    return {cp, len};
}

void escape_html(std::string_view s, std::string& out) {
    // Every character it replaces is ASCII and no byte of a multi-byte UTF-8 sequence is, so the bytes are
    // scanned directly: the same result as rune by rune, without decoding.
    static constexpr std::array<bool, 256> special = [] {
        std::array<bool, 256> t{};
        // The length is given because the literal starts with NUL, which would otherwise end it at
        // once.
        for (unsigned char ch : std::string_view("\0\"&'+<>", 7)) {
            t[ch] = true;
        }
        return t;
    }();
    const char* p = s.data();
    const size_t n = s.size();
    size_t written = 0;
    // Must be called with rising positions: it copies the run since the last replacement and then
    // moves `written` past the replaced byte. A position handed in twice would make the run length
    // wrap around.
    auto replace = [&](size_t i) {
        out.append(p + written, i - written);
        out.append(html_replacement(static_cast<unsigned char>(p[i])));
        written = i + 1;
    };
    size_t i = 0;
#if defined(__SSE2__)
    // Whole blocks of bytes are tested at once and the runs between replacements appended. The last block
    // overlaps the one before it rather than reading past the end; the bytes it repeats are masked off.
    auto replace_bits = [&](size_t at, unsigned bits) {
        // Takes the lowest set bit first and clears it with bits & (bits - 1), which yields the
        // positions in rising order as `replace` requires.
        for (; bits != 0; bits &= bits - 1) {
            replace(at + static_cast<size_t>(std::countr_zero(bits)));
        }
    };
    auto load16 = [p](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    auto load8 = [p](size_t at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + at)); };
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) {
            replace_bits(i, html_special_bits(load16(i)));
        }
        if (i < n) {
            const size_t at = n - 16;
            // With n = 20 the loop stops at i = 16 and this block starts at 4, so bytes 4 to 15
            // have been seen. Shifting right and left by 12 clears their bits and leaves those for
            // 16 to 19.
            replace_bits(at, html_special_bits(load16(at)) >> (i - at) << (i - at));
        }
        i = n;
    } else if (n >= 8) {
        // The 8-byte load fills the upper half of the register with zeros, which would match as
        // NUL; the mask drops those bits.
        replace_bits(0, html_special_bits(load8(0)) & 0xFFu);
        const size_t at = n - 8;
        // With n = 12 this block starts at 4 and the shift by 4 clears bytes 4 to 7, already
        // handled. With n = 8 both loads are the same and the shift by 8 clears everything.
        replace_bits(at, (html_special_bits(load8(at)) & 0xFFu) >> (8 - at) << (8 - at));
        i = n;
    }
#endif
    // Reached with bytes left only for inputs under 8 bytes when SSE2 is there, and for all inputs
    // otherwise.
    for (; i < n; ++i) {
        if (special[static_cast<unsigned char>(p[i])]) {
            replace(i);
        }
    }
    out.append(p + written, n - written);
}

void escape_html_unquoted(std::string_view s, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size();) {
        Rune r = decode_rune(s, i);
        std::string_view repl = html_unquoted_replacement(r.cp);
        if (!repl.empty()) {
            out.append(s.substr(written, i - written));
            out.append(repl);
            // The replacement is tested first, so NUL and the markup characters never reach the
            // range test. A real U+FFFD of three bytes and a bad single byte both end as
            // "&#xfffd;", with `r.len` skipping the right number of bytes.
            written = i + r.len;
        } else if ((r.cp >= 0xFDD0 && r.cp <= 0xFDEF) || (r.cp >= 0xFFF0 && r.cp <= 0xFFFF)) {
            // Noncharacters (and bad bytes, read as U+FFFD) as references.
            out.append(s.substr(written, i - written));
            char buf[16];
            int n = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r.cp));
            out.append(buf, static_cast<size_t>(n));
            written = i + r.len;
        }
        i += r.len;
    }
    out.append(s.substr(written));
}

void filter_html_name(std::string_view s, std::string& out) {
    if (s.empty()) {
        // <input checked {{.K}}={{.V}}>: an empty name would give .V to "checked".
        out.append(kFilterFailsafe);
        return;
    }
    std::string name;
    name.reserve(s.size());
    for (char ch : s) {
        name += base::to_lower(ch);
    }
    // The name is lower-cased before the lookup, and only Plain attributes go on. The character
    // test then refuses the whole name rather than dropping characters, so a dash as in "data-x"
    // gives the failsafe.
    if (attr_kind(name) != AttrKind::Plain) {
        out.append(kFilterFailsafe);
        return;
    }
    for (char ch : name) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))) {
            out.append(kFilterFailsafe);
            return;
        }
    }
    out.append(name);
}

bool is_safe_url(std::string_view s) {
    // Without a colon, or with a slash before the first one, the text has no scheme: "a/b:c" is
    // relative. Anything else before the colon must be one of the three schemes exactly, so a
    // leading blank or an unknown scheme is refused.
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) {
        return true;
    }
    return base::iequals(scheme, "http") || base::iequals(scheme, "https") || base::iequals(scheme, "mailto");
}

void filter_url(std::string_view s, std::string& out) {
    if (is_safe_url(s)) {
        out.append(s);
    } else {
        out += '#';
        out.append(kFilterFailsafe);
    }
}

void normalize_url(std::string_view s, std::string& out) {
    percent_encode(s, true, out);
}

void escape_url(std::string_view s, std::string& out) {
    percent_encode(s, false, out);
}

void escape_srcset(std::string_view s, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Splits at every comma, including one inside an address, and each piece is then judged
        // alone: "x:1,b.png" becomes "#ZgotmplZ,b.png". The commas are kept, so the number of
        // pieces stays the same.
        if (s[i] == ',') {
            filter_srcset_candidate(s.substr(written, i - written), out);
            out += ',';
            written = i + 1;
        }
    }
    filter_srcset_candidate(s.substr(written), out);
}

void escape_js_string(std::string_view s, std::string& out) {
    js_replace(s, js_string_replacement, out);
}

void escape_js_regexp(std::string_view s, std::string& out) {
    // Compares sizes because `out` may already hold text; out.empty() would not tell whether this
    // value added any.
    size_t before = out.size();
    js_replace(s, js_regexp_replacement, out);
    if (out.size() == before) {
        // /{{.}}/ must not become the line comment "//".
        out += "(?:)";
    }
}

void escape_css(std::string_view s, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size();) {
        Rune r = decode_rune(s, i);
        std::string_view repl = css_replacement(r.cp);
        if (!repl.empty()) {
            out.append(s.substr(written, i - written));
            out.append(repl);
            written = i + r.len;
            // A hex escape swallows a following hex digit or blank: end it with a space.
            if (repl != "\\\\" &&
                (written == s.size() || base::is_hex_digit(s[written]) || is_html_space(s[written]))) {
                out += ' ';
            }
        }
        i += r.len;
    }
    out.append(s.substr(written));
}

void filter_css_value(std::string_view s, std::string& out) {
    // Decoding comes first so that an escape cannot hide a character from the checks: "\28" is
    // refused as '('. The decoded form is also what gets written, so what was checked is what
    // appears.
    std::string b = decode_css(s);
    std::string id;
    for (size_t i = 0; i < b.size(); ++i) {
        char ch = b[i];
        switch (ch) {
            case '\0':
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
                out.append(kFilterFailsafe);
                return;
            case '-':
                // "--" opens or closes an HTML comment and is no identifier.
                if (i != 0 && b[i - 1] == '-') {
                    out.append(kFilterFailsafe);
                    return;
                }
                break;
            default:
                if (static_cast<unsigned char>(ch) < 0x80 && is_css_name_char(ch)) {
                    // `id` gathers only letters, digits and underscores in lower case; dashes,
                    // blanks and other characters are left out. "-moz-binding" thus becomes
                    // "mozbinding" and is found by the search below.
                    id += base::to_lower(ch);
                }
                break;
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        out.append(kFilterFailsafe);
        return;
    }
    out.append(b);
}

std::string decode_css(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t i = s.find('\\');
        if (i == std::string_view::npos) {
            i = s.size();
        }
        out.append(s.substr(0, i));
        s.remove_prefix(i);
        // A backslash with nothing after it is dropped.
        if (s.size() < 2) {
            break;
        }
        if (base::is_hex_digit(s[1])) {
            size_t j = 2;
            // Index 7 bounds the escape to six hex digits, the most that CSS allows.
            while (j < s.size() && j < 7 && base::is_hex_digit(s[j])) {
                ++j;
            }
            uint32_t cp = 0;
            for (size_t k = 1; k < j; ++k) {
                cp = cp * 16 + static_cast<uint32_t>(base::hex_digit(s[k]));
            }
            // Six digits can exceed Unicode; then the last one is given back as text. "\110000"
            // reads as U+11000 followed by "0". One step is enough, as 0xFFFFFF / 16 is within
            // range.
            if (cp > 0x10FFFF) {
                cp /= 16;
                --j;
            }
            tmpl::append_rune(out, cp);
            s = skip_css_space(s.substr(j));
        } else {
            // Any other escaped character stands for itself. The whole rune is taken, so a
            // multi-byte character is not split.
            Rune r = decode_rune(s, 1);
            out.append(s.substr(1, r.len));
            s.remove_prefix(1 + r.len);
        }
    }
    return out;
}

std::string decode_html_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            break;
        }
        out.append(s.substr(i, amp - i));
        size_t n = decode_reference(s.substr(amp), out);
        // An '&' that starts no reference is kept and the scan resumes right after it. Decoded
        // output is not scanned again, so "&amp;lt;" gives "&lt;" and not '<'.
        if (n == 0) {
            out += '&';
            n = 1;
        }
        i = amp + n;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

std::string quote_text(std::string_view s, size_t max_runes) {
    std::string out = "\"";
    size_t runes = 0;
    // The limit counts runes of the input, not characters written, so escapes can make the result
    // longer. The closing quote is added even when the text is cut.
    for (size_t i = 0; i < s.size() && runes < max_runes; ++runes) {
        Rune r = decode_rune(s, i);
        char buf[8];
        // The length tells a bad byte, shown as its hex value, from a real U+FFFD, which takes
        // three bytes and is copied as it is.
        if (r.cp == 0xFFFD && r.len == 1) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
        } else if (r.cp == '"' || r.cp == '\\') {
            out += '\\';
            out += static_cast<char>(r.cp);
        } else if (r.cp == '\n') {
            out += "\\n";
        } else if (r.cp == '\t') {
            out += "\\t";
        } else if (r.cp == '\r') {
            out += "\\r";
        } else if (r.cp < 0x20 || r.cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.cp));
            out += buf;
        } else {
            out.append(s.substr(i, r.len));
        }
        i += r.len;
    }
    out += '"';
    return out;
}

}  // namespace tmpl::esc
