/*
 * Checks how append_js_value writes template values as JSON literals for use inside a script,
 * first for scalars and then for maps, lists and records. Each value is appended to an empty
 * string and compared with the exact expected text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tmpl/escape_funcs.h"
#include "tmpl/value.h"

namespace {

using tmpl::Map;
using tmpl::RecordType;
using tmpl::Value;

std::string js(const Value& v) {
    std::string out;
    tmpl::esc::append_js_value(out, v);
    return out;
}

// Numbers, booleans and null carry a space on both sides so they cannot merge with a neighbouring
// token; strings have their quotes for that. Floats turn to exponent form from 1e21 up and below
// 1e-6, so 0.000001 stays plain and 1e-7 does not. NaN and infinity have no JSON form and become
// null behind a comment.
TEST(JsValue, ScalarsAreJsonLiteralsSpacedFromNeighbours) {
    const std::pair<Value, std::string> cases[] = {
        {Value("it's \"q\" <b> & </script>\x01\xE2\x80\xA8\xFF"),
         "\"it's \\\"q\\\" \\u003cb\\u003e \\u0026 \\u003c/script\\u003e\\u0001\\u2028\\ufffd\""},
        {Value(int64_t{-7}), " -7 "},
        {Value(true), " true "},
        {Value(), " null "},
        {Value::missing(), " null "},
        {Value::absent(), " null "},
        {Value::optional(Value("x")), "\"x\""},
        {Value(2.5), " 2.5 "},
        {Value(-0.0), " -0 "},
        {Value(1e21), " 1e+21 "},
        {Value(1e-7), " 1e-7 "},
        {Value(0.000001), " 0.000001 "},
        {Value(3120902223654240256.0), " 3120902223654240000 "},
        {Value(std::nan("")), " /* json: unsupported value: NaN */null "},
        {Value(-INFINITY), " /* json: unsupported value: -Inf */null "},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(js(v), want);
    }
}

TEST(JsValue, AggregatesAreJsonWithSortedKeysAndPromotedFields) {
    Map m;
    m.set("b", Value(std::vector<Value>{Value(int64_t{1}), Value(0.1), Value("<")}));
    m.set("a", Value::absent());
    // Keys are sorted although "b" was set first, and scalars inside an aggregate lose their
    // surrounding spaces.
    EXPECT_EQ(js(Value(m)), "{\"a\":null,\"b\":[1,0.1,\"\\u003c\"]}");

    // O embeds I{A, B} and J{A, C} and has its own B: A clashes at one depth
    // and is left out, O.B hides I.B.
    auto inner_i = RecordType::make("I", {"A", "B"});
    auto inner_j = RecordType::make("J", {"A", "C"});
    // The `true` marks a field as embedded, which promotes its own fields to the outer record.
    auto outer = RecordType::make("O", {tmpl::FieldSpec("I", true), tmpl::FieldSpec("J", true), "B"});
    Value i = Value::record(inner_i, {Value(int64_t{1}), Value(int64_t{2})});
    Value j = Value::record(inner_j, {Value(int64_t{2}), Value(int64_t{3})});
    // Output follows field position: J, which brings C, stands before O's own B.
    EXPECT_EQ(js(Value::record(outer, {i, j, Value(int64_t{3})})), "{\"C\":3,\"B\":3}");
}

}  // namespace
