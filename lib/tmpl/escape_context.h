#pragma once

// Where in an HTML document a point of a template lies, and how template text
// moves that point. The escaper walks every text node with these transitions
// so that each action knows which escaping its output needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmpl::esc {

enum class State : uint8_t {
    Text,         // HTML text
    Tag,          // inside a tag, before an attribute name
    AttrName,     // inside an attribute name
    AfterName,    // after an attribute name, before a possible '='
    BeforeValue,  // after '=', before the value
    HTMLCmt,      // inside <!-- -->
    RCDATA,       // inside <title> or <textarea>
    Attr,         // inside a plain attribute value
    URL,          // inside a URL-valued attribute
    Srcset,       // inside a srcset attribute
    JS,           // JavaScript: <script> body or an event handler
    JSDqStr,      // JavaScript "string"
    JSSqStr,      // JavaScript 'string'
    JSBqStr,      // JavaScript `template literal`
    JSRegexp,     // JavaScript /regexp/
    JSBlockCmt,   // JavaScript /* comment */
    JSLineCmt,    // JavaScript // comment
    CSS,          // CSS: <style> body or a style attribute
    CSSDqStr,     // CSS "string"
    CSSSqStr,     // CSS 'string'
    CSSDqURL,     // CSS url("...")
    CSSSqURL,     // CSS url('...')
    CSSURL,       // CSS url(...)
    CSSBlockCmt,  // CSS /* comment */
    CSSLineCmt,   // CSS // comment
    Error,        // nothing can be escaped safely from here on
    Dead,         // after {{break}} or {{continue}}: no output reaches this point
};

// How the attribute value that holds the point ends.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };

// Which part of a URL the point lies in.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };

// Whether a '/' in JavaScript would start a regexp or a division.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };

// The kind of the attribute being read.
enum class Attr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };

// The element whose body is special (raw text or RCDATA).
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url_part = UrlPart::None;
    JsCtx js_ctx = JsCtx::Regexp;
    Attr attr = Attr::None;
    Element element = Element::None;
    // Why the state is Error, and where in the templates ("page.html:3:10").
    std::string error;
    std::string error_at;

    // Equal positions; the error text does not take part.
    bool same(const Context& o) const {
        return state == o.state && delim == o.delim && url_part == o.url_part && js_ctx == o.js_ctx &&
               attr == o.attr && element == o.element;
    }

    static Context failure(std::string why) {
        Context c;
        c.state = State::Error;
        c.error = std::move(why);
        return c;
    }
};

// Debug form, e.g. "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone}".
std::string describe(const Context& c);

// The name of the copy of template `name` that is escaped for starting in `c`;
// the name itself when `c` is plain HTML text.
std::string mangle(const Context& c, std::string_view name);

// Comments of any language: HTML, JS or CSS.
bool is_comment(State s);

// Where the point is after the text `s`, starting in `c`.
Context context_after(Context c, std::string_view s);

// The context an action sees: a point between tag pieces is moved to where
// output there would go (an attribute name, or an unquoted value).
Context nudge(Context c);

// The context after two branches that start alike and end in `a` and `b`;
// `node_name` ("if", "range", "with") names the branching action in errors.
Context join(const Context& a, const Context& b, std::string_view node_name);

// One text node escaped: the context it ends in, and its new text when it had
// to change (HTML comments stripped, a '<' that opens no tag written as &lt;,
// JS and CSS comments removed).
struct EscapedText {
    Context after;
    std::optional<std::string> text;
};
EscapedText escape_text(const Context& c, std::string_view text);

}  // namespace tmpl::esc
