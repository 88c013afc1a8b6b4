/*
 * Checks the pass that adds escapers to parsed templates according to where each action stands in
 * the HTML. A text is parsed into a set of trees, escape_set rewrites that set in place starting
 * from "page.html", and the result is then either printed back as template syntax or executed. The
 * escaping has to come before execution, because the executor only runs the pipelines it finds in
 * the trees. Refused templates are checked for the reason given and for an unchanged entry tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tmpl/ast.h"
#include "tmpl/escape.h"
#include "tmpl/exec.h"
#include "tmpl/func.h"
#include "tmpl/parse.h"

namespace {

using tmpl::Value;
using tmpl::ast::TreeSet;

// The templates of `text`, parsed as the file "page.html".
TreeSet parse_set(std::string_view text) {
    // No extra functions are needed; builtins such as html, index and slice resolve with an empty
    // map.
    static const tmpl::FuncMap kNoFuncs;
    tmpl::parse::Result r = tmpl::parse::parse("page.html", text, kNoFuncs);
    TreeSet set;
    if (!r) {
        // ADD_FAILURE marks the test as failed and carries on, since the fatal gtest macros cannot
        // be used in a function that returns a value. The caller then gets an empty set.
        ADD_FAILURE() << r.error().message;
        return set;
    }
    // One text can yield several trees: the page itself and one for each definition in it.
    for (auto& t : *r) {
        set.add(std::move(t));
    }
    return set;
}

// Prints a tree back as template source, which makes the added escapers visible. A name that is
// not in the set gives "<missing>", so it shows up as a mismatch and not as a null dereference.
std::string tree_text(const TreeSet& set, std::string_view name) {
    const tmpl::ast::Tree* t = set.find(name);
    return t == nullptr ? "<missing>" : t->root->str();
}

// Escapes the set from "page.html" and runs it with `data`.
std::string render(std::string_view text, const Value& data) {
    TreeSet set = parse_set(text);
    // Errors are returned as text with a prefix, so a comparison with the expected output displays
    // them directly.
    if (auto err = tmpl::escape_set(set, "page.html"); !err) {
        return "error: " + err.error().message;
    }
    std::string out;
    // The entry is looked up after escaping, so the tree that runs is the rewritten one.
    if (auto err = tmpl::exec::execute(set, *set.find("page.html"), data, out); !err) {
        return "exec error: " + err.error().message;
    }
    return out;
}

struct Rewrite {
    std::string_view text;
    std::string_view want;  // the escaped tree in template syntax
};

TEST(EscapeSet, EachActionGetsTheEscapersOfItsContext) {
    // Escapers run from left to right. A value at the start of href passes a filter, a normalizer
    // and then attribute escaping; after the fixed "/p/" the filter is dropped, and after "?" one
    // query escaper does the whole job. Comment delimiters vanish but the action inside stays,
    // piped to _esc_comment. `{{$x := .}}` prints nothing and gets no escaper; the later use of $x
    // does.
    const Rewrite cases[] = {
        {"<p>{{.}}</p>", "<p>{{. | _esc_html}}</p>"},
        {"<title>{{.}}</title>", "<title>{{. | _esc_rcdata}}</title>"},
        {"<p title=\"{{.}}\" class='{{.}}' id={{.}}>",
         "<p title=\"{{. | _esc_attr}}\" class='{{. | _esc_attr}}' id={{. | _esc_unquoted}}>"},
        {"<a href=\"{{.}}\">", "<a href=\"{{. | _esc_url_filter | _esc_url_normalize | _esc_attr}}\">"},
        {"<a href=\"/p/{{.}}?q={{.}}\">",
         "<a href=\"/p/{{. | _esc_url_normalize | _esc_attr}}?q={{. | _esc_url_query}}\">"},
        {"<img srcset=\"{{.}}\">", "<img srcset=\"{{. | _esc_srcset | _esc_attr}}\">"},
        {"<script>f({{.}}, '{{.}}', /{{.}}/)</script>",
         "<script>f({{. | _esc_js_value}}, '{{. | _esc_js_string}}', /{{. | _esc_js_regexp}}/)</script>"},
        {"<a onclick=\"f({{.}})\">", "<a onclick=\"f({{. | _esc_js_value | _esc_attr}})\">"},
        {"<a onclick=\"f('{{.}}')\">", "<a onclick=\"f('{{. | _esc_js_string}}')\">"},
        {"<style>p { color: {{.}}; content: \"{{.}}\" }</style>",
         "<style>p { color: {{. | _esc_css_value}}; content: \"{{. | _esc_url_filter | _esc_css}}\" "
         "}</style>"},
        {"<p {{.}}>", "<p {{. | _esc_name}}>"},
        {"a<!-- {{.}} -->b", "a{{. | _esc_comment}}b"},
        {"<script>a /* {{.}} */ b</script>", "<script>a  {{. | _esc_comment}}  b</script>"},
        {"{{$x := .}}<p>{{$x}}</p>", "{{$x := .}}<p>{{$x | _esc_html}}</p>"},
    };
    for (const Rewrite& c : cases) {
        // Each case needs its own set, because escape_set changes the trees it is given.
        TreeSet set = parse_set(c.text);
        auto err = tmpl::escape_set(set, "page.html");
        ASSERT_TRUE(err.ok()) << c.text << ": " << err.error().message;
        EXPECT_EQ(tree_text(set, "page.html"), c.want) << c.text;
    }
}

TEST(EscapeSet, PredefinedEscapersMergeWithTheContextsOwn) {
    // An escaper the author wrote is reused where it already does the work: html in text or a
    // quoted title gets nothing added, and urlquery in href takes the normalizer's place between
    // the filter and _esc_attr. Where it does not fit, as html inside a script, it stays and
    // _esc_js_value follows it. The call form `html .` is first split into _eval_args_ and html,
    // so that other escapers can be placed between them.
    const Rewrite cases[] = {
        {"<p>{{html .}}</p>", "<p>{{_eval_args_ . | html}}</p>"},
        {"<p title=\"{{. | html}}\">", "<p title=\"{{. | html}}\">"},
        {"<a href=\"{{urlquery .}}\">",
         "<a href=\"{{_eval_args_ . | _esc_url_filter | urlquery | _esc_attr}}\">"},
        {"<a href=\"?q={{. | urlquery}}\">", "<a href=\"?q={{. | urlquery | _esc_attr}}\">"},
        {"<script>var s = {{html .}};</script>",
         "<script>var s = {{_eval_args_ . | html | _esc_js_value}};</script>"},
    };
    for (const Rewrite& c : cases) {
        TreeSet set = parse_set(c.text);
        auto err = tmpl::escape_set(set, "page.html");
        ASSERT_TRUE(err.ok()) << c.text << ": " << err.error().message;
        EXPECT_EQ(tree_text(set, "page.html"), c.want) << c.text;
    }
}

// One body cannot carry the escapers of three contexts. The call from plain text keeps the name
// "t"; each other context gets a copy whose name ends in a description of that context, and the
// calls on the page are redirected to the copies.
TEST(EscapeSet, TemplatesCalledFromOtherContextsGetTheirOwnCopies) {
    TreeSet set = parse_set(
        "{{define \"t\"}}{{.}}{{end}}<p>{{template \"t\" .}}</p><a title=\"{{template \"t\" .}}\" "
        "href=\"/u?q={{template \"t\" .}}\">");
    ASSERT_TRUE(tmpl::escape_set(set, "page.html").ok());
    EXPECT_EQ(tree_text(set, "t"), "{{. | _esc_html}}");
    EXPECT_EQ(tree_text(set, "t$htmltemplate_stateAttr_delimDoubleQuote"), "{{. | _esc_attr}}");
    EXPECT_EQ(tree_text(set, "t$htmltemplate_stateURL_delimDoubleQuote_urlPartQueryOrFrag_attrURL"),
              "{{. | _esc_url_query}}");
    EXPECT_EQ(tree_text(set, "page.html"),
              "<p>{{template \"t\" .}}</p><a title=\"{{template "
              "\"t$htmltemplate_stateAttr_delimDoubleQuote\" .}}\" "
              "href=\"/u?q={{template "
              "\"t$htmltemplate_stateURL_delimDoubleQuote_urlPartQueryOrFrag_attrURL\" .}}\">");
}

TEST(EscapeSet, RendersHostileValuesSafely) {
    const std::string_view layout =
        "{{define \"t\"}}{{.}}{{end}}<p>{{template \"t\" .}}</p><a title=\"{{template \"t\" .}}\" "
        "href=\"/u?q={{template \"t\" .}}\">";
    // The same value is written three ways: as entities in the text and in the title, and
    // percent-encoded in the query, where the space becomes %20 and "<" becomes %3c.
    EXPECT_EQ(
        render(layout, Value("<a b\"&>")),
        "<p>&lt;a b&#34;&amp;&gt;</p><a title=\"&lt;a b&#34;&amp;&gt;\" href=\"/u?q=%3ca%20b%22%26%3e\">");
    // The value stands unquoted, so its space is written as &#32; and cannot end the attribute.
    // Both branches of the class condition end in the same context, which is what lets the rest of
    // the tag be escaped.
    EXPECT_EQ(render("<p class={{if .}}on{{else}}off{{end}} title={{if .}}{{.}}{{end}}>", Value("a b")),
              "<p class=on title=a&#32;b>");
    // Context decides, not the value: "javascript:x" is replaced by #ZgotmplZ as a link target but
    // appears unchanged as link text.
    EXPECT_EQ(render("{{range .}}<a href=\"{{.}}\">{{.}}</a>{{end}}",
                     Value(std::vector<Value>{Value("/a b"), Value("javascript:x")})),
              "<a href=\"/a%20b\">/a b</a><a href=\"#ZgotmplZ\">javascript:x</a>");
    EXPECT_EQ(render("<script>var v = {{.}};</script><!-- gone -->", Value("</script>")),
              "<script>var v = \"\\u003c/script\\u003e\";</script>");
}

// A template that must be rejected, with a fragment of the message that explains why.
struct Refusal {
    std::string_view text;
    std::string_view why;
};

TEST(EscapeSet, RefusesWhatItCannotEscapeAndLeavesTheSetAlone) {
    // Many of these fail because the context after a branch or loop is not unique. In the first,
    // the taken branch ends inside the quoted href and the skipped one in the tag. In the script
    // case "/" divides after `var x = 1` but opens a regexp when the branch is skipped, and with
    // `{{if .}}?{{end}}` the value may be in the query or at the start of the URL. An author's
    // html is also refused when it is not last in the pipeline or stands in an unquoted attribute.
    const Refusal cases[] = {
        {"<a {{if .}}href=\"{{.}}{{end}}\">", "{{if}} branches end in different contexts"},
        {"{{range .}}<a title=\"{{.}}{{end}}\">", "on range loop re-entry"},
        {"{{range .}}<a href=\"/{{if .}}{{continue}}{{end}}{{.}}\">{{end}}", "at range loop continue"},
        {"{{range .}}<b title=\"{{if .}}{{break}}{{end}}\">{{end}}", "at range loop break"},
        {"<script>var x = {{.}};", "ends in a non-text context"},
        {"<p>x</p><!-- v", "ends in a non-text context"},
        {"<script>{{if .}}var x = 1{{end}}/{{.}}/</script>", "'/' could start a division or regexp"},
        {"<a href=\"{{if .}}?{{end}}{{.}}\">", "ambiguous context within a URL"},
        {"<script>var s = `{{.}}`</script>", "appears in a JS template literal"},
        {"<a \"x\"={{.}}>", "in attribute name"},
        {"<a title={{html .}}>", "predefined escaper \"html\" disallowed"},
        {"{{html . | print}}", "predefined escaper \"html\" disallowed"},
        {"{{template \"nope\" .}}", "no such template \"nope\""},
        {"{{define \"r\"}}{{if .}}<i>{{.}}</i><a href=\"{{template \"r\" .}}\">{{end}}{{end}}{{template "
         "\"r\" .}}",
         "in attribute name"},
    };
    for (const Refusal& c : cases) {
        TreeSet set = parse_set(c.text);
        // Taken before escaping, so the comparison at the end can show that a refusal leaves no
        // partly added escapers in the entry tree.
        std::string before = tree_text(set, "page.html");
        auto err = tmpl::escape_set(set, "page.html");
        ASSERT_FALSE(err.ok()) << c.text;
        EXPECT_NE(err.error().message.find(c.why), std::string::npos)
            << c.text << ": " << err.error().message;
        EXPECT_NE(err.error().message.find("page.html"), std::string::npos) << err.error().message;
        EXPECT_EQ(tree_text(set, "page.html"), before) << c.text;
    }
}

// To escape what follows the inner call, the pass needs the context in which "r" ends, while it is
// still working on "r". Here the body starts and ends in plain text, so that context is
// consistent.
TEST(EscapeSet, RecursiveTemplatesSettleOnTheirOutputContext) {
    const std::string_view layout =
        "{{define \"r\"}}{{if .}}<i>{{index . 0}}</i>{{template \"r\" slice . 1}}{{end}}{{end}}"
        "<p>{{template \"r\" .}}</p>";
    // The first call prints "<" and passes on the one-element rest, the second prints "&", and the
    // third gets an empty list, which counts as false and ends the recursion.
    EXPECT_EQ(render(layout, Value(std::vector<Value>{Value("<"), Value("&")})),
              "<p><i>&lt;</i><i>&amp;</i></p>");
}

}  // namespace
