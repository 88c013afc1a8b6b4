/*
 * Works out which place in a page a piece of template text leads to, with a state machine over
 * HTML, CSS, JavaScript and URLs. context_after and escape_text feed text to step_text, which cuts
 * it at the end of a special element or an attribute value and hands the piece to transition,
 * which picks the routine for the current state. Each routine returns the new context and the
 * bytes it used up, and the caller goes on from there. Contexts are passed by value, so everything
 * remembered between steps lies in them. join merges the contexts of two branches, and mangle
 * turns one into a template name.
 */
#include "tmpl/escape_context.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "tmpl/escape_attr.h"
#include "tmpl/escape_text.h"

namespace tmpl::esc {

namespace {

// name_of indexes these tables with the enumerator's numeric value, so the entries have to stay in
// the order of the enum. The strings also go into mangled template names, so two equal entries
// would give different contexts the same name.
constexpr std::array<const char*, 27> kStateNames = {
    "stateText",       "stateTag",       "stateAttrName", "stateAfterName",   "stateBeforeValue",
    "stateHTMLCmt",    "stateRCDATA",    "stateAttr",     "stateURL",         "stateSrcset",
    "stateJS",         "stateJSDqStr",   "stateJSSqStr",  "stateJSBqStr",     "stateJSRegexp",
    "stateJSBlockCmt", "stateJSLineCmt", "stateCSS",      "stateCSSDqStr",    "stateCSSSqStr",
    "stateCSSDqURL",   "stateCSSSqURL",  "stateCSSURL",   "stateCSSBlockCmt", "stateCSSLineCmt",
    "stateError",      "stateDead",
};
constexpr std::array<const char*, 4> kDelimNames = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                    "delimSpaceOrTagEnd"};
constexpr std::array<const char*, 4> kUrlPartNames = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                                      "urlPartUnknown"};
constexpr std::array<const char*, 3> kJsCtxNames = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::array<const char*, 6> kAttrNames = {"attrNone",  "attrScript", "attrScriptType",
                                                   "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::array<const char*, 5> kElementNames = {"elementNone", "elementScript", "elementStyle",
                                                      "elementTextarea", "elementTitle"};

// There is no range check: a new enumerator needs its entry in the matching table before it can
// reach this.
template <size_t N, class E>
const char* name_of(const std::array<const char*, N>& names, E e) {
    return names[static_cast<size_t>(e)];
}

// A step of the machine: the context after a prefix of the input, and the
// length of that prefix.
struct Step {
    Context c;
    // May be 0 when only the state changes, as when a line comment stops right at its newline. The
    // calling loops still advance, because the next step starts from a different state.
    size_t n;
};

// A fresh context in state `s`: nothing else carries over.
Context fresh(State s, Element e = Element::None, Attr a = Attr::None) {
    Context c;
    c.state = s;
    c.element = e;
    c.attr = a;
    return c;
}

// Vertical tab is not in this set; is_js_mime_type has its own test that includes it.
bool is_html_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
}
bool is_ascii_alpha(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
bool is_ascii_alnum(char ch) {
    return is_ascii_alpha(ch) || (ch >= '0' && ch <= '9');
}
bool is_js_ident_part(char ch) {
    return is_ascii_alnum(ch) || ch == '$' || ch == '_';
}

// Returns s.size() when only blanks are left, so callers compare against the size before they read
// s[i].
size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size() && is_html_space(s[i])) {
        ++i;
    }
    return i;
}

// Position of the first byte of `s` from `from` that is one of `set`, or npos.
size_t find_any(std::string_view s, std::string_view set, size_t from = 0) {
    return s.find_first_of(set, from);
}

// The state right after the '>' of a start tag. Title and textarea hold text in which tags have no
// meaning, hence RCDATA instead of Text.
State body_state(Element e) {
    switch (e) {
        case Element::Script:
            return State::JS;
        case Element::Style:
            return State::CSS;
        case Element::Textarea:
        case Element::Title:
            return State::RCDATA;
        case Element::None:
            break;
    }
    return State::Text;
}

// A script's type value is read as an ordinary attribute; step_text tells it apart later by
// c.attr, not by the state.
State value_start_state(Attr a) {
    switch (a) {
        case Attr::Script:
            return State::JS;
        case Attr::Style:
            return State::CSS;
        case Attr::URL:
            return State::URL;
        case Attr::Srcset:
            return State::Srcset;
        case Attr::None:
        case Attr::ScriptType:
            break;
    }
    return State::Attr;
}

// A tag name starting at i: its end, and the special element it names.
std::pair<size_t, Element> read_tag_name(std::string_view s, size_t i) {
    // Returning i itself means that no tag starts here, which is how in_text tells "a < b" from "a
    // <b".
    if (i >= s.size() || !is_ascii_alpha(s[i])) {
        return {i, Element::None};
    }
    size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (is_ascii_alnum(x)) {
            ++j;
            continue;
        }
        // "x-y" and "x:y" continue the name; "x-", "-y" and "x--y" do not.
        if ((x == ':' || x == '-') && j + 1 < s.size() && is_ascii_alnum(s[j + 1])) {
            j += 2;
            continue;
        }
        break;
    }
    // The name is compared as a whole, so "script-x" is an ordinary element and does not switch
    // the body to JavaScript.
    std::string name = base::lower(s.substr(i, j - i));
    Element e = Element::None;
    if (name == "script") {
        e = Element::Script;
    } else if (name == "style") {
        e = Element::Style;
    } else if (name == "textarea") {
        e = Element::Textarea;
    } else if (name == "title") {
        e = Element::Title;
    }
    return {j, e};
}

std::string quoted(std::string_view s) {
    return quote_text(s);
}

// Quotes at most 32 characters of `s`, like a short excerpt in an error.
std::string quoted_excerpt(std::string_view s) {
    return quote_text(s, 32);
}

// The end of an attribute name starting at i, or an error for characters
// that browsers disagree about.
std::optional<size_t> read_attr_name(std::string_view s, size_t i, std::string& why) {
    // A result equal to i means an empty name, and one equal to s.size() means that the name may
    // continue in the next piece of text. `why` is written only on failure.
    for (size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>':
                return j;
            case '\'':
            case '"':
            case '<':
                why = quoted(s.substr(j, 1)) + " in attribute name: " + quoted_excerpt(s);
                return std::nullopt;
            default:
                break;
        }
    }
    return s.size();
}

Step in_text(Context c, std::string_view s) {
    size_t k = 0;
    for (;;) {
        size_t i = s.find('<', k);
        // A '<' that is the last byte has nothing after it to judge by, so it remains text;
        // escape_text then writes it as &lt;.
        if (i == std::string_view::npos || i + 1 == s.size()) {
            return {c, s.size()};
        }
        if (s.substr(i, 4) == "<!--") {
            return {fresh(State::HTMLCmt), i + 4};
        }
        ++i;
        bool end_tag = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) {
                return {c, s.size()};
            }
            // An end tag opens no body, so its element is dropped below. Otherwise the '>' of
            // "</script>" would start JavaScript again.
            end_tag = true;
            ++i;
        }
        auto [j, e] = read_tag_name(s, i);
        if (j != i) {
            return {fresh(State::Tag, end_tag ? Element::None : e), j};
        }
        // No name followed the '<', so it is plain text and the search resumes behind it. In "a <
        // b" the '<' is at 2, the name test fails at 3, and the search goes on from 3.
        k = j;
    }
}

Step in_tag(Context c, std::string_view s) {
    size_t i = skip_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    if (s[i] == '>') {
        // The element stays in the context because special_end needs it to find the matching end
        // tag, while the attribute and delimiter are reset.
        return {fresh(body_state(c.element), c.element), i + 1};
    }
    std::string why;
    auto end = read_attr_name(s, i, why);
    if (!end) {
        return {Context::failure(why), s.size()};
    }
    size_t j = *end;
    // Blanks and '>' were handled above, so an empty name means that the text goes on with '=', as
    // in `<a =x>`.
    if (i == j) {
        return {Context::failure("expected space, attr name, or end of tag, but got " + quoted(s.substr(i))),
                s.size()};
    }
    std::string name = base::lower(s.substr(i, j - i));
    Attr attr = Attr::None;
    // This has to come before the table lookup, which files "type" under Unsafe and would leave
    // Attr::None; step_text could then not notice a script that is not JavaScript.
    if (c.element == Element::Script && name == "type") {
        attr = Attr::ScriptType;
    } else {
        switch (attr_kind(name)) {
            case AttrKind::URL:
                attr = Attr::URL;
                break;
            case AttrKind::CSS:
                attr = Attr::Style;
                break;
            case AttrKind::JS:
                attr = Attr::Script;
                break;
            case AttrKind::Srcset:
                attr = Attr::Srcset;
                break;
            // Plain, HTML and Unsafe kinds are not told apart here: their values are all read in
            // State::Attr.
            default:
                break;
        }
    }
    // If the text stops exactly at the end of the name, the next piece may still add to it, so the
    // state is AttrName. A following blank, '=' or '>' proves that the name is complete.
    Context out = fresh(j == s.size() ? State::AttrName : State::AfterName, c.element, attr);
    return {out, j};
}

// Goes on with a name begun earlier, keeping the kind found then. When the text starts with a
// blank, '=' or '>', the step has length 0 and only moves the state to AfterName.
Step in_attr_name(Context c, std::string_view s) {
    std::string why;
    auto end = read_attr_name(s, 0, why);
    if (!end) {
        return {Context::failure(why), s.size()};
    }
    if (*end != s.size()) {
        c.state = State::AfterName;
    }
    return {c, *end};
}

Step after_name(Context c, std::string_view s) {
    size_t i = skip_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    if (s[i] != '=') {
        // A valueless attribute, or the end of the tag.
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

// Only an opening quote and the blanks before it are consumed. For `b=c` the step has length 0,
// but it sets the delimiter, which makes step_text treat what follows as a value.
Step before_value(Context c, std::string_view s) {
    size_t i = skip_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    Delim delim = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        delim = Delim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        delim = Delim::DoubleQuote;
        ++i;
    }
    c.state = value_start_state(c.attr);
    c.delim = delim;
    return {c, i};
}

// Comments do not nest: the first "-->" ends the comment, and reading resumes in a default
// context.
Step in_html_comment(Context c, std::string_view s) {
    size_t i = s.find("-->");
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    return {Context{}, i + 3};
}

// Drops trailing JavaScript white space: the ASCII blanks and U+2028, U+2029.
std::string_view trim_js_space(std::string_view s) {
    for (;;) {
        if (!s.empty() && is_html_space(s.back())) {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9"))) {
            s.remove_suffix(3);
        } else {
            return s;
        }
    }
}

// Whether a '/' after the JavaScript `s` starts a regexp or a division.
JsCtx js_ctx_after(std::string_view s, JsCtx preceding) {
    s = trim_js_space(s);
    // Blank text says nothing new, so the earlier verdict stands: a '/' after "x" and then a
    // separate " " is still a division.
    if (s.empty()) {
        return preceding;
    }
    size_t n = s.size();
    char last = s[n - 1];
    switch (last) {
        case '+':
        case '-': {
            // "++" and "--" end an operand; a single sign ("---" is "-- -") does not.
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == last) {
                --start;
            }
            // For "x++" the run starts at 1, its length is 2, and the '/' divides. For "x---" the
            // length is 3, so a lone sign is left over and a regexp may follow.
            return (n - start) % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;
        }
        case '.':
            // "42." is a number.
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') {
                return JsCtx::DivOp;
            }
            return JsCtx::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            // '}' usually closes a block, after which an expression starts.
            return JsCtx::Regexp;
        default: {
            size_t j = n;
            while (j > 0 && is_js_ident_part(s[j - 1])) {
                --j;
            }
            static constexpr std::array<std::string_view, 14> kRegexpPreceders = {
                "break", "case",       "continue", "delete", "do",  "else",   "finally",
                "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
            // The word is empty when the last character is something like ')' or ']'. It then
            // matches no keyword and gives DivOp, which is right for "f(x) / 2".
            std::string_view word = s.substr(j);
            if (std::find(kRegexpPreceders.begin(), kRegexpPreceders.end(), word) != kRegexpPreceders.end()) {
                return JsCtx::Regexp;
            }
            return JsCtx::DivOp;
        }
    }
}

// Moves to the next quote, backquote or slash, since nothing else changes the state. The code
// before it is used only to settle what a slash would mean, and that verdict is kept in js_ctx,
// also for a later piece of text.
Step in_js(Context c, std::string_view s) {
    size_t i = find_any(s, "\"`'/");
    if (i == std::string_view::npos) {
        c.js_ctx = js_ctx_after(s, c.js_ctx);
        return {c, s.size()};
    }
    c.js_ctx = js_ctx_after(s.substr(0, i), c.js_ctx);
    switch (s[i]) {
        case '"':
            c.state = State::JSDqStr;
            // Inside a literal the slash verdict has no meaning. Setting it to one fixed value
            // lets contexts reached by different routes compare equal in join and get the same
            // mangled name.
            c.js_ctx = JsCtx::Regexp;
            break;
        case '\'':
            c.state = State::JSSqStr;
            c.js_ctx = JsCtx::Regexp;
            break;
        case '`':
            c.state = State::JSBqStr;
            c.js_ctx = JsCtx::Regexp;
            break;
        default:  // '/'
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.state = State::JSLineCmt;
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::JSBlockCmt;
                ++i;
            } else if (c.js_ctx == JsCtx::Regexp) {
                c.state = State::JSRegexp;
            } else if (c.js_ctx == JsCtx::DivOp) {
                // This slash is a division operator, so an operand comes next, and another slash
                // there would open a regexp.
                c.js_ctx = JsCtx::Regexp;
            } else {
                // The verdict is Unknown when join merged branches that disagreed, such as one
                // ending in "x" and the other in "=". Guessing could take code for a regexp or the
                // reverse, so the text is refused.
                return {
                    Context::failure("'/' could start a division or regexp: " + quoted_excerpt(s.substr(i))),
                    s.size()};
            }
            break;
    }
    return {c, i + 1};
}

// Inside a JS string, template literal or regexp: look for its end.
Step in_js_delimited(Context c, std::string_view s) {
    std::string_view specials = "\\\"";
    if (c.state == State::JSSqStr) {
        specials = "\\'";
    } else if (c.state == State::JSBqStr) {
        specials = "\\`";
    } else if (c.state == State::JSRegexp) {
        specials = "\\/[]";
    }
    size_t k = 0;
    // Inside a regexp's [...] a '/' does not end it. After the opening slash of /[/]x/ the text is
    // "[/]x/": the slash at 1 is passed over, ']' at 2 closes the set, and the slash at 4 ends the
    // regexp. Strings do not search for brackets, so the flag stays false for them.
    bool in_charset = false;
    for (;;) {
        size_t i = find_any(s, specials, k);
        if (i == std::string_view::npos) {
            break;
        }
        switch (s[i]) {
            case '\\':
                // Steps over the escaped byte, so that an escaped quote or slash is not taken for
                // the end.
                ++i;
                if (i == s.size()) {
                    return {Context::failure("unfinished escape sequence in JS string: " + quoted(s)),
                            s.size()};
                }
                break;
            case '[':
                in_charset = true;
                break;
            case ']':
                in_charset = false;
                break;
            default:
                if (!in_charset) {
                    c.state = State::JS;
                    // A finished string or regexp is an operand, so a '/' after it divides.
                    c.js_ctx = JsCtx::DivOp;
                    return {c, i + 1};
                }
                break;
        }
        k = i + 1;
    }
    // The flag is local to this call and cannot be carried over to the next piece of text, so a
    // set has to close within the piece that opened it.
    if (in_charset) {
        return {Context::failure("unfinished JS regexp charset: " + quoted(s)), s.size()};
    }
    return {c, s.size()};
}

Step in_block_comment(Context c, std::string_view s) {
    size_t i = s.find("*/");
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    // Only the state changes, so a JavaScript comment hands back the js_ctx it was entered with.
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
}

Step in_line_comment(Context c, std::string_view s) {
    size_t i = std::string_view::npos;
    State end_state = State::CSS;
    if (c.state == State::JSLineCmt) {
        end_state = State::JS;
        i = find_any(s, "\n\r");
        for (std::string_view sep : {std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")}) {
            // npos is the largest size_t, so min keeps the earliest line end found and stays npos
            // only when there is none.
            i = std::min(i, s.find(sep));
        }
    } else {
        i = find_any(s, "\n\f\r");
    }
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    // The line end is not part of the comment.
    c.state = end_state;
    // Leaving the line end to the next step also keeps it in the output, as escape_text drops just
    // the bytes covered by the comment's step. Without it, the code on the next line would join
    // the line before.
    return {c, i};
}

// Whether `s` ends with the CSS keyword `kw`, not as the tail of a longer name.
bool ends_with_css_keyword(std::string_view s, std::string_view kw) {
    if (s.size() < kw.size() || !base::iequals(s.substr(s.size() - kw.size()), kw)) {
        return false;
    }
    // What precedes the keyword decides: "curl" and "my-url" are longer names and give false.
    // Bytes from 0x80 up belong to non-ASCII characters, which CSS allows in names.
    s.remove_suffix(kw.size());
    if (s.empty()) {
        return true;
    }
    unsigned char ch = static_cast<unsigned char>(s.back());
    return !(is_ascii_alnum(static_cast<char>(ch)) || ch == '-' || ch == '_' || ch >= 0x80);
}

Step in_css(Context c, std::string_view s) {
    size_t k = 0;
    for (;;) {
        size_t i = find_any(s, "(\"'/", k);
        if (i == std::string_view::npos) {
            return {c, s.size()};
        }
        switch (s[i]) {
            case '(': {
                std::string_view before = s.substr(0, i);
                while (!before.empty() && is_html_space(before.back())) {
                    before.remove_suffix(1);
                }
                // Only url( changes the state; other parentheses, as in rgb(0,0,0), are passed
                // over. Blanks before the parenthesis were trimmed, so "url (" counts too.
                if (ends_with_css_keyword(before, "url")) {
                    size_t j = skip_space(s, i + 1);
                    if (j != s.size() && s[j] == '"') {
                        c.state = State::CSSDqURL;
                        ++j;
                    } else if (j != s.size() && s[j] == '\'') {
                        c.state = State::CSSSqURL;
                        ++j;
                    } else {
                        // Also chosen when the text ends right after the parenthesis, as in
                        // url({{.}}), where no quote has been seen.
                        c.state = State::CSSURL;
                    }
                    return {c, j};
                }
                break;
            }
            case '/':
                // A slash that opens no comment is ordinary CSS, as in "12px/1.5", and the search
                // goes on behind it.
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.state = State::CSSLineCmt;
                        return {c, i + 2};
                    }
                    if (s[i + 1] == '*') {
                        c.state = State::CSSBlockCmt;
                        return {c, i + 2};
                    }
                }
                break;
            case '"':
                c.state = State::CSSDqStr;
                return {c, i + 1};
            default:  // '\''
                c.state = State::CSSSqStr;
                return {c, i + 1};
        }
        k = i + 1;
    }
}

// Inside a URL: a '?' or '#' reaches the query or fragment; anything but
// blanks before that is the part before the query.
Step in_url(Context c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) {
        c.url_part = UrlPart::QueryOrFrag;
    } else if (skip_space(s, 0) != s.size() && c.url_part == UrlPart::None) {
        c.url_part = UrlPart::PreQuery;
    }
    return {c, s.size()};
}

// Plain strings go through the same address tracking as url(...), so url_part is kept up to date
// for them as well.
Step in_css_string(Context c, std::string_view s) {
    std::string_view end_and_escape;
    switch (c.state) {
        case State::CSSDqStr:
        case State::CSSDqURL:
            end_and_escape = "\\\"";
            break;
        case State::CSSSqStr:
        case State::CSSSqURL:
            end_and_escape = "\\'";
            break;
        default:  // unquoted url(...) ends at a blank or ')'
            end_and_escape = "\\\t\n\f\r )";
            break;
    }
    size_t k = 0;
    for (;;) {
        size_t i = find_any(s, end_and_escape, k);
        if (i == std::string_view::npos) {
            Step st = in_url(c, decode_css(s.substr(k)));
            // in_url counted the decoded text, which can be shorter than s, so the length is taken
            // from s itself.
            return {st.c, s.size()};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                return {Context::failure("unfinished escape sequence in CSS string: " + quoted(s)), s.size()};
            }
        } else {
            c.state = State::CSS;
            return {c, i + 1};
        }
        c = in_url(c, decode_css(s.substr(0, i + 1))).c;
        k = i + 1;
    }
}

// Expects s to stop before the special element's end tag; step_text sees to that.
Step transition(Context c, std::string_view s) {
    switch (c.state) {
        case State::Text:
            return in_text(c, s);
        case State::Tag:
            return in_tag(c, s);
        case State::AttrName:
            return in_attr_name(c, s);
        case State::AfterName:
            return after_name(c, s);
        case State::BeforeValue:
            return before_value(c, s);
        case State::HTMLCmt:
            return in_html_comment(c, s);
        case State::URL:
            return in_url(c, s);
        case State::JS:
            return in_js(c, s);
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSBqStr:
        case State::JSRegexp:
            return in_js_delimited(c, s);
        case State::JSBlockCmt:
        case State::CSSBlockCmt:
            return in_block_comment(c, s);
        case State::JSLineCmt:
        case State::CSSLineCmt:
            return in_line_comment(c, s);
        case State::CSS:
            return in_css(c, s);
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            return in_css_string(c, s);
        // Nothing inside the text ends these states. RCDATA is left at the end tag and attribute
        // values at their delimiter, both in step_text, so the whole piece is consumed unchanged.
        case State::RCDATA:
        case State::Attr:
        case State::Srcset:
        case State::Error:
        case State::Dead:
            break;
    }
    return {c, s.size()};
}

// The position of the end tag "</tag" (followed by a separator) in s, or npos.
size_t find_end_tag(std::string_view s, std::string_view tag) {
    size_t from = 0;
    for (;;) {
        size_t i = s.find("</", from);
        if (i == std::string_view::npos) {
            return i;
        }
        size_t after = i + 2;
        if (base::istarts_with(s.substr(after), tag)) {
            size_t sep = after + tag.size();
            // The separator makes sure that the name is complete: "</scripts>" does not end a
            // script. A tag name that runs to the very end of the text is not counted as an end
            // tag.
            if (sep < s.size() && std::string_view("> \t\n\f/").find(s[sep]) != std::string_view::npos) {
                return i;
            }
        }
        from = after;
    }
}

// The end of the body of a special element, when the element is special.
Step special_end(Context c, std::string_view s) {
    std::string_view tag;
    switch (c.element) {
        case Element::Script:
            tag = "script";
            break;
        case Element::Style:
            tag = "style";
            break;
        case Element::Textarea:
            tag = "textarea";
            break;
        case Element::Title:
            tag = "title";
            break;
        case Element::None:
            return {c, s.size()};
    }
    size_t i = find_end_tag(s, tag);
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    // At position 0 the caller takes this default context, and in_text then reads the end tag.
    // Further on, it uses only the position, to cut off the body.
    return {Context{}, i};
}

bool is_js_mime_type(std::string_view value) {
    // Parameters do not count: "text/javascript; charset=utf-8" is compared as "text/javascript".
    // Without a ';', find gives npos and substr keeps the whole value.
    value = value.substr(0, value.find(';'));
    std::string t = base::lower(value);
    size_t b = 0;
    size_t e = t.size();
    auto space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
    };
    while (b < e && space(t[b])) {
        ++b;
    }
    while (e > b && space(t[e - 1])) {
        --e;
    }
    std::string_view m = std::string_view(t).substr(b, e - b);
    static constexpr std::array<std::string_view, 22> kJsTypes = {
        "application/ecmascript",
        "application/javascript",
        "application/json",
        "application/ld+json",
        "application/x-ecmascript",
        "application/x-javascript",
        "module",
        "text/ecmascript",
        "text/javascript",
        "text/javascript1.0",
        "text/javascript1.1",
        "text/javascript1.2",
        "text/javascript1.3",
        "text/javascript1.4",
        "text/javascript1.5",
        "text/jscript",
        "text/livescript",
        "text/x-ecmascript",
        "text/x-javascript",
        "text/x-javascript1.0",
        "text/x-javascript1.5",
        "text/x-jscript",
    };
    return std::find(kJsTypes.begin(), kJsTypes.end(), m) != kJsTypes.end();
}

// One step over template text: the element body up to its end tag, or an
// attribute value up to its closing delimiter.
Step step_text(Context c, std::string_view s) {
    // No delimiter means that the text is not inside an attribute value. The end tag is looked for
    // before the JavaScript or CSS is read, because HTML ends a script at "</script>" even in the
    // middle of a string.
    if (c.delim == Delim::None) {
        Step end = special_end(c, s);
        if (end.n == 0) {
            // At the end tag of the special element.
            return end;
        }
        return transition(c, s.substr(0, end.n));
    }

    std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                            : std::string_view(" \t\n\f\r>");
    size_t i = find_any(s, ends);
    if (i == std::string_view::npos) {
        i = s.size();
    }
    if (c.delim == Delim::SpaceOrTagEnd) {
        // Browsers disagree on where such an unquoted value ends.
        size_t j = find_any(s.substr(0, i), "\"'<=`");
        if (j != std::string_view::npos) {
            return {Context::failure(quoted(s.substr(j, 1)) + " in unquoted attr: " + quoted(s.substr(0, i))),
                    s.size()};
        }
    }
    if (i == s.size()) {
        // Still inside the value: read it as the browser would, entities decoded.
        std::string decoded = decode_html_entities(s);
        std::string_view u = decoded;
        // One step may stop early, as at an opening quote, so this repeats until the decoded text
        // is used up. In `onclick="f(&quot;` the value decodes to `f("`, and the context ends
        // inside a JavaScript string.
        while (!u.empty()) {
            Step st = transition(c, u);
            c = st.c;
            u.remove_prefix(st.n);
        }
        // The step is measured in bytes of s, not of the decoded copy, whose length differs
        // wherever an entity was replaced.
        return {c, s.size()};
    }
    // The value closes within this text, so its inner state no longer matters: what follows is
    // read as a tag again, and only the element carries over.
    Element element = c.element;
    // A <script> whose type is not JavaScript has a body of plain text.
    if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
        !is_js_mime_type(s.substr(0, i))) {
        // With the element cleared, in_tag chooses State::Text for the body, as for an ordinary
        // element.
        element = Element::None;
    }
    // The character that ends an unquoted value is not consumed. If it is '>', in_tag has to see
    // it to close the tag.
    if (c.delim != Delim::SpaceOrTagEnd) {
        ++i;  // the closing quote
    }
    return {fresh(State::Tag, element), i};
}

// These are the four line terminators of JavaScript; the last two are matched by their UTF-8
// bytes.
bool contains_line_end(std::string_view s) {
    return s.find_first_of("\n\r") != std::string_view::npos ||
           s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

std::string describe(const Context& c) {
    std::string out = "{";
    out += name_of(kStateNames, c.state);
    out += ' ';
    out += name_of(kDelimNames, c.delim);
    out += ' ';
    out += name_of(kUrlPartNames, c.url_part);
    out += ' ';
    out += name_of(kJsCtxNames, c.js_ctx);
    out += ' ';
    out += name_of(kAttrNames, c.attr);
    out += ' ';
    out += name_of(kElementNames, c.element);
    // The message is added only in the error state, where it says more than the other fields.
    if (c.state == State::Error) {
        out += ' ';
        out += c.error;
    }
    out += '}';
    return out;
}

// Fields at their usual value are left out and Text adds nothing, so calls from HTML text use the
// template under its own name. For "x" in a double-quoted href after a path, the result is
// "x$htmltemplate_stateURL_delimDoubleQuote_urlPartPreQuery_attrURL".
std::string mangle(const Context& c, std::string_view name) {
    std::string out(name);
    if (c.state == State::Text) {
        return out;
    }
    out += "$htmltemplate_";
    out += name_of(kStateNames, c.state);
    if (c.delim != Delim::None) {
        out += '_';
        out += name_of(kDelimNames, c.delim);
    }
    if (c.url_part != UrlPart::None) {
        out += '_';
        out += name_of(kUrlPartNames, c.url_part);
    }
    if (c.js_ctx != JsCtx::Regexp) {
        out += '_';
        out += name_of(kJsCtxNames, c.js_ctx);
    }
    if (c.attr != Attr::None) {
        out += '_';
        out += name_of(kAttrNames, c.attr);
    }
    if (c.element != Element::None) {
        out += '_';
        out += name_of(kElementNames, c.element);
    }
    return out;
}

bool is_comment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
           s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

// Stops at the first error, so the returned context still carries that error's message.
Context context_after(Context c, std::string_view s) {
    while (!s.empty() && c.state != State::Error) {
        Step st = step_text(c, s);
        c = std::move(st.c);
        s.remove_prefix(st.n);
    }
    return c;
}

// Moves a context between two parts of a tag to the one that output placed there would be in.
// States other than these three come back unchanged, and a nudged context is not changed by a
// second call.
Context nudge(Context c) {
    switch (c.state) {
        case State::Tag:
            // `<a {{.}}`: the output is an attribute.
            c.state = State::AttrName;
            break;
        case State::BeforeValue:
            // `<a b={{.}}`: the output is an unquoted value.
            c.state = value_start_state(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = Attr::None;
            break;
        case State::AfterName:
            // `<a b {{.}}`: the output is another attribute name.
            c.state = State::AttrName;
            c.attr = Attr::None;
            break;
        default:
            break;
    }
    return c;
}

Context join(const Context& a, const Context& b, std::string_view node_name) {
    // An error from either branch wins, and the first one is reported. This comes before the Dead
    // tests, so that a dead branch cannot hide an error.
    if (a.state == State::Error) {
        return a;
    }
    if (b.state == State::Error) {
        return b;
    }
    // Control does not reach the end of a dead branch, so the other branch alone decides.
    if (a.state == State::Dead) {
        return b;
    }
    if (b.state == State::Dead) {
        return a;
    }
    if (a.same(b)) {
        return a;
    }
    // Copies one field from b: if the two are then the same, that field was the only difference,
    // and it becomes Unknown. Branches that differ in both url_part and js_ctx fail both tests.
    Context c = a;
    c.url_part = b.url_part;
    if (c.same(b)) {
        c.url_part = UrlPart::Unknown;
        return c;
    }
    c = a;
    c.js_ctx = b.js_ctx;
    if (c.same(b)) {
        c.js_ctx = JsCtx::Unknown;
        return c;
    }
    // A nudged branch may meet an unnudged one: `<p title={{if .C}}{{.}}{{end}}`
    // ends in an unquoted value either way.
    Context na = nudge(a);
    Context nb = nudge(b);
    // Recurses only if nudging changed something. Since nudging again changes nothing, the
    // recursion goes one level deep and then ends.
    if (!(na.same(a) && nb.same(b))) {
        Context e = join(na, nb, node_name);
        // An error from the nudged attempt is dropped, so that the message below shows the
        // contexts in which the branches really ended.
        if (e.state != State::Error) {
            return e;
        }
    }
    return Context::failure("{{" + std::string(node_name) +
                            "}} branches end in different contexts: " + describe(a) + ", " + describe(b));
}

EscapedText escape_text(const Context& start, std::string_view s) {
    Context c = start;
    std::string out;
    // Everything in s before this index has been copied to `out` or dropped on purpose. While it
    // is 0 nothing had to change, and the result then carries no text.
    size_t written = 0;
    size_t i = 0;
    while (i != s.size()) {
        Step st = step_text(c, s.substr(i));
        Context c1 = std::move(st.c);
        size_t i1 = i + st.n;
        if (c.state == State::Text || c.state == State::RCDATA) {
            size_t end = i1;
            // In "a < b<c" the step runs to 7 and ends in a tag. Searching back finds the '<' at
            // 5, so only the one at 2 becomes &lt;.
            if (c1.state != c.state) {
                // The '<' that opened the tag or comment stays.
                for (size_t j = end; j > i; --j) {
                    if (s[j - 1] == '<') {
                        end = j - 1;
                        break;
                    }
                }
            }
            for (size_t j = i; j < end; ++j) {
                // The document type declaration is not a tag to in_text, yet it has to reach the
                // browser as markup, so its '<' is kept.
                if (s[j] == '<' && !base::istarts_with(s.substr(j), "<!DOCTYPE")) {
                    out.append(s.substr(written, j - written));
                    out += "&lt;";
                    written = j + 1;
                }
            }
        } else if (is_comment(c.state) && c.delim == Delim::None) {
            // A JS block comment with a line end still ends a line for the parser.
            if (c.state == State::JSBlockCmt) {
                out += contains_line_end(s.substr(written, i1 - written)) ? '\n' : ' ';
            } else if (c.state == State::CSSBlockCmt) {
                out += ' ';
            }
            // Skips the comment's text without copying it. HTML and line comments leave nothing
            // behind.
            written = i1;
        }
        // For "a<!--b-->c" the first step ends at 5; 5 minus 4 leaves "a" to copy, and `written`
        // becomes 5. The comment's step moves it to 9, and the tail "c" makes the output "ac".
        // Comments inside attribute values have a delimiter and stay in the text.
        if (c.state != c1.state && is_comment(c1.state) && c1.delim == Delim::None) {
            // Keep what precedes the comment opener ("<!--", "/*" or "//").
            size_t opener = c1.state == State::HTMLCmt ? 4 : 2;
            out.append(s.substr(written, i1 - opener - written));
            written = i1;
        }
        c = std::move(c1);
        i = i1;
        if (c.state == State::Error) {
            break;
        }
    }
    EscapedText result{.after = c, .text = std::nullopt};
    if (written != 0 && c.state != State::Error) {
        // If the text ends inside a comment, what is left belongs to that comment and is dropped;
        // the next piece of text goes on from the returned context.
        if (!is_comment(c.state) || c.delim != Delim::None) {
            out.append(s.substr(written));
        }
        result.text = std::move(out);
    }
    return result;
}

}  // namespace tmpl::esc
