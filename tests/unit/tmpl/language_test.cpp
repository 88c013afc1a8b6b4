/*
 * Feeds short templates to the template engine and compares what comes back with a table of
 * expected results. Each case goes through the fixture's run, which builds a new set, so
 * definitions and variables from one case cannot reach the next. The input is sample_data unless a
 * test passes its own value. Output is plain text with no contextual escaping, so entities in a
 * result come from the template calling html itself. Successful cases check both the empty error
 * and the whole output, parse errors are matched whole, and most execution errors are searched for
 * a fragment.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using tmpl_test::run;

// One successful run: text is parsed as template "x" and want is its complete output, so stray
// whitespace counts as a mismatch.
struct Case {
    const char* text;
    const char* want;
};

// Expected outputs were taken from the reference engine on the same data.
TEST(Language, ConstructsRenderLikeTheReference) {
    // Some results worth tracing: trim markers eat only the template text beside them, so the
    // quoted " x " keeps its spaces while "  |  " shrinks to "|". A piped value becomes the last
    // argument, so `.i | printf "%d-%d" 5` prints 5-3. A null printed alone gives <no value>, but
    // inside a list it gives <nil>, as does an absent pointer. In the continue/break loop, index 1
    // is skipped and index 3 stops the loop, leaving 0 and 2. The time is 16:00 UTC shifted by -6
    // hours, hence 10:00 AM.
    const Case cases[] = {
        {"a{{/* a comment\nspanning lines */}}b", "ab"},
        {"x   {{- /* gone */ -}}   y", "xy"},
        {"{{- \" x \" -}}  |  {{- 3 }} {{ 4 -}} y", " x |3 4y"},
        {"{{if .missing}}a{{else if .s}}b{{else}}c{{end}}", "b"},
        {"{{if .r}}y{{end}}{{if .np}}y{{else}}n{{end}}", "yn"},
        {"{{with .n}}a{{else}}b{{end}}", "b"},
        {"{{with .missing}}a{{else with .s}}[{{.}}]{{end}}", "[str]"},
        {"{{with .r}}{{.A}}{{.X}}{{end}}", "x5"},
        {"{{with $x := 1}}{{$x}}{{end}}", "1"},
        {"{{range $i, $e := .m}}{{$i}}={{$e}};{{end}}", "a=1;b=2;"},
        {"{{range $e := .l}}{{$e}},{{else}}none{{end}}", "1,a,<no value>,2.5,"},
        {"{{range .n}}a{{else}}none{{end}}", "none"},
        {"{{range .m}}{{.}}{{end}}", "12"},
        {"{{range $i, $e := .l}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i "
         "3}}{{break}}{{end}}[{{$i}}:{{$e}}]{{end}}",
         "[0:1][2:<no value>]"},
        {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
        {"{{$x := .m}}{{$x.a}} {{$x.zz}} {{$.i}}", "1 <no value> 3"},
        {"{{range .l}}{{$.s}}{{end}}", "strstrstrstr"},
        {"{{(index .l 0) | printf \"%03d\"}} {{(.r).A}} {{(.m).a}}", "001 x 1"},
        {"{{ .i | printf \"%d-%d\" 5 }}", "5-3"},
        {"{{.r.A | printf \"%s-%s\" \"z\"}}", "z-x"},
        {"{{.n}} {{.missing}} {{.missing.x}} {{index . \"n\"}}",
         "<no value> <no value> <no value> <no value>"},
        {"{{.r.X}} {{.r.Inner.X}} {{.r.P}} {{.np}}", "5 5 7 <nil>"},
        {"{{define \"y\"}}({{.}}){{end}}{{template \"y\"}}{{template \"y\" .s}}", "(<no value>)(str)"},
        {"{{block \"b\" .s}}[{{.}}]{{end}}", "[str]"},
        {"{{.t.Format \"Jan 2, 2006 3:04 PM\"}} {{.t.Year}} {{.t.Unix}} {{\"2006\" | .t.Format}}",
         "May 1, 2024 10:00 AM 2024 1714579200 2024"},
        {"{{'a'}} {{'\\n'}} {{'é'}} {{0x1F}} {{0o17}} {{0b101}} {{1_000}} {{017}} {{-0x10}} {{+5}} {{.5}} "
         "{{1e3}}",
         "97 10 233 31 15 5 1000 15 -16 5 0.5 1000"},
        {"{{\"\\u00e9\\x41\\101\\U0001F600\"}}|{{`raw\\n`}}", "éAA😀|raw\\n"},
        {"{{and 1 0 2}} {{or 0 \"\" 3}} {{and 1 .s}} {{or .missing}}", "0 3 str <no value>"},
        {"{{not .missing}} {{not 0}} {{not \"a\"}}", "true true false"},
        {"{{len .l}} {{len .m}} {{len .s}}", "4 2 3"},
        {"{{index .m \"a\"}} {{index .l 1}} {{index .l}}", "1 a [1 a <nil> 2.5]"},
        {"{{slice \"hello\" 1 3}} {{slice .l 1}} {{slice .l 1 2}}", "el [a <nil> 2.5] [a]"},
        {"{{eq 1 2 1}} {{eq .n nil}} {{ne 1 2}} {{le 1 1}} {{ge 2 1}} {{gt \"b\" \"a\"}} {{lt 1.5 2.5}}",
         "true true true true true true true"},
        {"{{html \"<a href=\\\"x\\\">&'</a>\"}} {{html .l}} {{urlquery \"a b&c=d/é~\"}} {{urlquery 1 2}}",
         "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt; [1 a &lt;nil&gt; 2.5] a+b%26c%3Dd%2F%C3%A9~ 1+2"},
        {"{{js \"a'b\\\"c<>&=\\\\ \\n\\t\\u2028\"}} {{js .missing}}",
         "a\\'b\\\"c\\u003C\\u003E\\u0026\\u003D\\\\ \\u000A\\u0009\\u2028 \\u003Cno value\\u003E"},
        {"{{.a | }}", "<no value>"},
        {"{{\n.s\n}}", "str"},
    };
    // Both checks are non-fatal, so one bad case does not hide the rest. After a parse error out
    // is empty, and the first check then shows the message that explains the output mismatch.
    for (const auto& c : cases) {
        auto o = run(c.text);
        EXPECT_EQ(o.error, "") << c.text;
        EXPECT_EQ(o.out, c.want) << c.text;
    }
}

// One failing run. The parse test takes error as the whole message, while the execution test takes
// it as a fragment that must occur in the message.
struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(Language, ParseErrorsNameTheTemplateAndLine) {
    // Scope is settled while parsing: $x belongs to its with block, so using it after that block's
    // end is already a parse error. The same holds for break outside a range and for names of
    // unknown functions.
    const ErrorCase cases[] = {
        {"{{if}}", "template: x:1: missing value for if"},
        {"{{range}}{{end}}", "template: x:1: missing value for range"},
        {"{{end}}", "template: x:1: unexpected {{end}}"},
        {"{{else}}", "template: x:1: unexpected {{else}}"},
        {"\n\n{{if 1}}", "template: x:3: unexpected EOF"},
        {"{{.a b}}", "template: x:1: function \"b\" not defined"},
        {"{{\"a}}", "template: x:1: unterminated quoted string"},
        {"{{`a}}", "template: x:1: unterminated raw quoted string"},
        {"{{(.a}}", "template: x:1: unclosed left paren"},
        {"{{.a)}}", "template: x:1: unexpected \")\" in command"},
        {"{{$u}}", "template: x:1: undefined variable \"$u\""},
        {"{{with $x := 1}}{{end}}{{$x}}", "template: x:1: undefined variable \"$x\""},
        {"{{3x}}", "template: x:1: bad number syntax: \"3x\""},
        {"{{| .a}}", "template: x:1: unexpected \"|\" in command"},
        {"{{break}}", "template: x:1: {{break}} outside {{range}}"},
        {"{{range .l}}{{break 1}}{{end}}", "template: x:1: unexpected \"1\" in {{break}}"},
        {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
         "template: x:1: template: multiple definition of template \"a\""},
        {"{{template .a}}", "template: x:1: unexpected \".a\" in template clause"},
        {"{{/*x*/ }}", "template: x:1: comment ends before closing delimiter"},
        {"{{/* x}}", "template: x:1: unclosed comment"},
        {"{{.s | 1}}", "template: x:1: non executable command in pipeline stage 2"},
        {"{{.s.}}", "template: x:1: unexpected <.> in operand"},
        {"a\n{{.a\n", "template: x:3: unclosed action started at x:2"},
    };
    // Outcome does not say which stage failed, but a whole-message match does, since execution
    // errors carry a column and an "executing" part that these strings lack.
    for (const auto& c : cases) {
        auto o = run(c.text);
        EXPECT_EQ(o.error, c.error) << c.text;
    }
}

// Execution errors add a column counted from 0 and quote the failing node. `{{len 3}}` reports
// 1:2, just past the braces, while `{{.n.x}}` reports 1:4, the second dot, where the lookup on the
// null fails.
TEST(Language, ExecutionErrorsNameTheNode) {
    // A field of a null that is present, as in `.n.x`, is an error, although `.missing.x` prints
    // <no value> in the first table. The %!s(int=1) marks come from formatting list elements with
    // a string verb. The last template calls itself without a stop condition, so only the depth
    // limit ends it, and its entry leaves out the position.
    const ErrorCase cases[] = {
        {"{{.n.x}}", "template: x:1:4: executing \"x\" at <.n.x>: nil pointer evaluating interface {}.x"},
        {"{{.s 1}}", "template: x:1:2: executing \"x\" at <.s>: s is not a method but has arguments"},
        {"{{template \"y\"}}",
         "template: x:1:11: executing \"x\" at <{{template \"y\"}}>: template \"y\" not defined"},
        {"{{eq 1 1.0}}",
         "template: x:1:2: executing \"x\" at <eq 1 1.0>: error calling eq: incompatible types for "
         "comparison"},
        {"{{index .l 9}}",
         "template: x:1:2: executing \"x\" at <index .l 9>: error calling index: index out of range: 9"},
        {"{{$x = 1}}", "template: x:1:7: executing \"x\" at <1>: undefined variable: $x"},
        {"{{nil}}", "template: x:1:2: executing \"x\" at <nil>: nil is not a command"},
        {"{{1 2}}", "template: x:1:2: executing \"x\" at <1>: can't give argument to non-function 1"},
        {"{{and}}",
         "template: x:1:2: executing \"x\" at <and>: wrong number of args for and: want at least 1 got 0"},
        {"{{printf 1}}", "template: x:1:9: executing \"x\" at <1>: expected string; found 1"},
        {"{{printf .i}}",
         "template: x:1:9: executing \"x\" at <.i>: wrong type for value; expected string; got int"},
        {"{{not 1 2}}",
         "template: x:1:2: executing \"x\" at <not>: wrong number of args for not: want 1 got 2"},
        {"{{range .s}}a{{end}}", "template: x:1:8: executing \"x\" at <.s>: range can't iterate over str"},
        {"{{ .r.A.B }}",
         "template: x:1:5: executing \"x\" at <.r.A.B>: can't evaluate field B in type string"},
        {"{{index .m 1}}",
         "template: x:1:2: executing \"x\" at <index .m 1>: error calling index: value has type int; should "
         "be string"},
        {"{{slice .l 3 1}}",
         "template: x:1:2: executing \"x\" at <slice .l 3 1>: error calling slice: invalid slice index: 3 > "
         "1"},
        {"{{len 3}}", "template: x:1:2: executing \"x\" at <len 3>: error calling len: len of type int"},
        {"{{lt true false}}",
         "template: x:1:2: executing \"x\" at <lt true false>: error calling lt: invalid type for "
         "comparison"},
        {"{{eq .l .l}}",
         "template: x:1:2: executing \"x\" at <eq .l .l>: error calling eq: non-comparable type [%!s(int=1) "
         "a <nil> "
         "%!s(float64=2.5)]: []interface {}"},
        {"{{define \"t\"}}{{template \"t\"}}{{end}}{{template \"t\"}}", "exceeded maximum template depth"},
    };
    // A run that wrongly succeeds has an empty error, in which no fragment is found, so it fails
    // here too. The actual message is streamed by hand because EXPECT_NE would show only npos.
    for (const auto& c : cases) {
        auto o = run(c.text);
        EXPECT_NE(o.error.find(c.error), std::string::npos) << c.text << "\n  got: " << o.error;
    }
}

// When the data itself is null, a field chain of this depth gives no value instead of the nil
// pointer error that a null map entry gives, and `or` falls through to its last argument.
TEST(Language, NilDataIsNoValue) {
    EXPECT_EQ(run("{{or .Nope \"dflt\"}}|{{.}}|{{.A.B}}", tmpl::Value()).out, "dflt|<no value>|<no value>");
}

// Functions given by the caller win over builtins of the same name. The shape of the error at the
// end proves it, because the builtin eq accepts three arguments (`eq 1 2 1` is true in the first
// table).
TEST(Language, FunctionMapEntriesReplaceBuiltins) {
    tmpl::FuncMap funcs;
    funcs["eq"] = [](std::span<const tmpl::Value> a) -> tmpl::CallResult {
        // The function receives whatever number of arguments the template wrote, and indexing a
        // span is not bounds-checked, so the count has to be tested before a[0] and a[1] are read.
        if (a.size() != 2) {
            return base::Fail(std::string("want 2 arguments"));
        }
        // The result is an optional: empty means the two values cannot be compared, which is
        // different from false and is turned into an error.
        auto e = tmpl::equal(a[0], a[1]);
        if (!e) {
            return base::Fail(std::string("uncomparable"));
        }
        return tmpl::Value(*e);
    };
    // The piped value arrives last, so `3 | add 4` calls this with 4 and then 3 and yields 7.
    funcs["add"] = [](std::span<const tmpl::Value> a) -> tmpl::CallResult {
        return tmpl::Value(a[0].as_int() + a[1].as_int());
    };
    // Comparing the int 3 with the string "3" is plain false here, and the null .n equals the
    // missing key because both read as null.
    EXPECT_EQ(
        run("{{eq .i 3}} {{eq .i \"3\"}} {{eq .n .missing}} {{3 | add 4}}", tmpl_test::sample_data(), funcs)
            .out,
        "true false true 7");
    // The function supplies only "want 2 arguments"; the engine puts the position, the quoted node
    // and "error calling eq" in front of it.
    EXPECT_EQ(run("{{eq 1 1 1}}", tmpl_test::sample_data(), funcs).error,
              "template: x:1:2: executing \"x\" at <eq 1 1 1>: error calling eq: want 2 arguments");
}

}  // namespace
