/*
 * Tests the state tracking behind HTML escaping without running a template. context_after scans
 * literal text from a starting context and returns where it ends, such as inside a quoted URL
 * attribute or a script string, and describe turns that into a string the tables can compare. The
 * other tests take such contexts further: join combines the ends of two branches, mangle derives a
 * template name from a context, and escape_text rewrites the literal text itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tmpl/escape_context.h"

namespace {

namespace esc = tmpl::esc;
using esc::Context;
using esc::State;

struct Transition {
    std::string_view text;
    std::string_view want;  // describe() of the context after `text`
};

// Each row starts in HTML text.
const Transition kTransitions[] = {
    {"plain <b>text</b> a < b", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<a", "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<a b", "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<a b ", "{stateAfterName delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<a href=", "{stateBeforeValue delimNone urlPartNone jsCtxRegexp attrURL elementNone}"},
    {"<a href=\"", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone}"},
    {"<a href='/x", "{stateURL delimSingleQuote urlPartPreQuery jsCtxRegexp attrURL elementNone}"},
    {"<a href=\"/x?q=", "{stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone}"},
    {"<a href=\"/x&#63;", "{stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone}"},
    {"<a href=/x", "{stateURL delimSpaceOrTagEnd urlPartPreQuery jsCtxRegexp attrURL elementNone}"},
    {"<a href=\"x\" title='", "{stateAttr delimSingleQuote urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<a data-url=\"", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone}"},
    {"<a xlink:href=\"", "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone}"},
    {"<img srcset=\"", "{stateSrcset delimDoubleQuote urlPartNone jsCtxRegexp attrSrcset elementNone}"},
    {"<a onclick=\"", "{stateJS delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone}"},
    {"<a onclick=\"x = &quot;",
     "{stateJSDqStr delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone}"},
    {"<p style='color: ", "{stateCSS delimSingleQuote urlPartNone jsCtxRegexp attrStyle elementNone}"},
    {"<p Style=\"x\">", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<script>", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = a", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>x = a /", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = i++", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>x = -", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = 42.", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>return", "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = (/", "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = /[/]", "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>x = /a/", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>var s = 'a\\'", "{stateJSSqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>var s = \"a\"", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>var s = `", "{stateJSBqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>/* c", "{stateJSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<script>a // c\n", "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript}"},
    {"<script>var s = \"</script>", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<script type=\"text/template\">", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<script type=\"text/javascript\">",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}"},
    {"<SCRIPT>a</Script >", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<title>a <b>", "{stateRCDATA delimNone urlPartNone jsCtxRegexp attrNone elementTitle}"},
    {"<textarea></textarea>", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<style>p { x: \"", "{stateCSSDqStr delimNone urlPartNone jsCtxRegexp attrNone elementStyle}"},
    {"<style>p { background: url(", "{stateCSSURL delimNone urlPartNone jsCtxRegexp attrNone elementStyle}"},
    {"<style>p { background: URL ( '/a?",
     "{stateCSSSqURL delimNone urlPartQueryOrFrag jsCtxRegexp attrNone elementStyle}"},
    {"<style>p { x: myurl(", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle}"},
    {"<style>/* c", "{stateCSSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementStyle}"},
    {"<style>// c\n", "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle}"},
    {"<!-- <a href=\"", "{stateHTMLCmt delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
    {"<!-- x -->", "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
};

TEST(EscapeContext, TransitionsOverTemplateText) {
    // The starting context {} is plain HTML text. In a script the slash depends on what came
    // before: after x = a it is a division, which leaves the state in JS, but after x = ( it opens
    // a regexp. Attribute values are decoded before they are scanned, so &#63; counts as a
    // question mark and moves the URL into its query part. A closing script tag ends the script
    // even inside a string literal.
    for (const Transition& t : kTransitions) {
        // Comparing the description checks the state, delimiter, URL part, JS context, attribute
        // and element at once, so a row also fails when a field was not reset.
        EXPECT_EQ(esc::describe(esc::context_after({}, t.text)), t.want) << t.text;
    }
}

TEST(EscapeContext, MalformedMarkupIsAnError) {
    // Some rows are wrong in themselves, such as a quote inside an attribute name. Others just
    // stop too early: a text that ends right after a backslash, or inside a regexp charset, leaves
    // no context in which a value could follow.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<a \"b", "in attribute name"},
        {"<a b'c", "in attribute name"},
        {"<a =x", "expected space, attr name, or end of tag"},
        {"<a b=c\"", "in unquoted attr"},
        {"<a b=c`", "in unquoted attr"},
        {"<script>'\\", "unfinished escape sequence in JS string"},
        {"<script>x = /[a", "unfinished JS regexp charset"},
        {"<style>p{x:'\\", "unfinished escape sequence in CSS string"},
    };
    for (const auto& [text, why] : cases) {
        Context c = esc::context_after({}, text);
        EXPECT_EQ(c.state, State::Error) << text;
        // Looks for a fragment, so the message may carry further detail around it.
        EXPECT_NE(c.error.find(why), std::string::npos) << text << ": " << c.error;
    }
}

TEST(EscapeContext, JoinMergesOrRefusesBranches) {
    Context text;
    Context url = esc::context_after({}, "<a href=\"");
    Context query = esc::context_after({}, "<a href=\"?");
    Context js_div = esc::context_after({}, "<script>a");
    Context js_re = esc::context_after({}, "<script>(");
    Context before_value = esc::context_after({}, "<p title=");
    // nudge moves the context after title= into an unquoted value without reading more text. The
    // join further down relies on this: when one branch has begun such a value and the other has
    // not, the result is the unquoted value instead of an error.
    Context unquoted = esc::nudge(before_value);
    // A dead context takes no part in a join, so the result is the context of the other branch.
    Context dead;
    dead.state = State::Dead;

    EXPECT_EQ(esc::join(text, text, "if").state, State::Text);
    // Branches that differ just in the URL part or in the meaning of a slash still merge, but the
    // field they disagree on becomes Unknown, so later code must not assume either value.
    EXPECT_EQ(esc::join(url, query, "if").url_part, esc::UrlPart::Unknown);
    EXPECT_EQ(esc::join(js_div, js_re, "if").js_ctx, esc::JsCtx::Unknown);
    EXPECT_EQ(esc::describe(esc::join(unquoted, before_value, "if")), esc::describe(unquoted));
    EXPECT_EQ(esc::join(dead, url, "range").state, State::URL);

    // HTML text and a URL attribute have no common continuation, so this join is refused. The last
    // argument ends up in the message as the name of the construct.
    Context bad = esc::join(text, url, "with");
    EXPECT_EQ(bad.state, State::Error);
    EXPECT_NE(bad.error.find("{{with}} branches end in different contexts"), std::string::npos) << bad.error;
}

TEST(EscapeContext, MangledNamesNameTheContext) {
    // Plain HTML text is the default context and leaves the name unchanged. Otherwise the state is
    // appended, followed by the fields that differ from their defaults: the URL case drops
    // jsCtxRegexp and elementNone, the script case drops delimNone, urlPartNone and attrNone. Two
    // contexts that differ in a field therefore get different names for the same template.
    EXPECT_EQ(esc::mangle({}, "t"), "t");
    EXPECT_EQ(esc::mangle(esc::context_after({}, "<a href=\"?"), "t"),
              "t$htmltemplate_stateURL_delimDoubleQuote_urlPartQueryOrFrag_attrURL");
    EXPECT_EQ(esc::mangle(esc::context_after({}, "<script>a"), "t"),
              "t$htmltemplate_stateJS_jsCtxDivOp_elementScript");
}

struct TextRewrite {
    std::string_view text;
    std::string_view want;
};

TEST(EscapeContext, TextNodesLoseCommentsAndStrayLessThans) {
    // A removed script or style comment leaves something behind to keep its neighbours apart: a
    // block comment becomes one space, or a newline if it spans lines, because a line break can
    // end a JavaScript statement. A line comment goes but its newline stays. HTML comments vanish
    // entirely, even one that is still open at the end of the text. Comments inside an event
    // attribute are kept.
    const TextRewrite cases[] = {
        {"a < b <!-- c --> d", "a &lt; b  d"},
        {"<!-- only -->", ""},
        {"<p>x</p><!-- tail", "<p>x</p>"},
        {"<title>a < <b></title>", "<title>a &lt; &lt;b></title>"},
        {"<script>/* x */ a /* y\n*/ b // zz\n</script>", "<script>  a \n b \n</script>"},
        {"<style>a /* x */ b // c\nd</style>", "<style>a   b \nd</style>"},
        {"<a onclick=\"a /* kept */\">", "<a onclick=\"a /* kept */\">"},
        {"<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
    };
    for (const TextRewrite& c : cases) {
        esc::EscapedText r = esc::escape_text({}, c.text);
        // An empty optional stands for unchanged text, so the input is used in its place. The row
        // that is nothing but a comment therefore needs a result that is present and empty, or the
        // comment would come back.
        EXPECT_EQ(r.text.value_or(std::string(c.text)), c.want) << c.text;
    }
}

}  // namespace
