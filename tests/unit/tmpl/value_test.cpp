#include <gtest/gtest.h>

#include "fixture.h"
#include "tmpl/print.h"
#include "tmpl/value.h"

namespace {

using tmpl::Value;
using K = Value::Kind;

TEST(Value, ConstructorsPickTheKind) {
    EXPECT_EQ(Value("Sign in").kind(), K::String);
    EXPECT_EQ(Value(std::string("x")).kind(), K::String);
    EXPECT_EQ(Value(true).kind(), K::Bool);
    EXPECT_EQ(Value(7).kind(), K::Int);
    EXPECT_EQ(Value(int64_t{7}).kind(), K::Int);
    EXPECT_EQ(Value(2.5).kind(), K::Float);
    EXPECT_EQ(Value(std::vector<int>{1, 2}).kind(), K::List);
    EXPECT_EQ(Value(std::optional<std::string>()).kind(), K::Optional);
    EXPECT_EQ(Value(std::optional<int>(3)).optional_value()->as_int(), 3);
    EXPECT_TRUE(Value().is_null());
}

TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
    tmpl::Map m;
    m.set("Title", "a").set("B", 1).set("A", 2).set("Title", "b");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.key_at(0), "Title");
    EXPECT_EQ(m.value_at(0).as_string(), "b");
    EXPECT_EQ(m.find("A")->as_int(), 2);
    EXPECT_EQ(m.find("missing"), nullptr);
    std::vector<std::string> sorted;
    for (size_t i : m.sorted_order()) {
        sorted.push_back(m.key_at(i));
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"A", "B", "Title"}));

    // A value made from the map does not see later changes.
    Value frozen(m);
    m.set("B", 99);
    EXPECT_EQ(frozen.as_map().find("B")->as_int(), 1);
}

TEST(Value, RecordsPromoteEmbeddedFields) {
    auto address = tmpl::RecordType::make("models.AddressDatabase", {"ID", "Street"});
    auto details = tmpl::RecordType::make("models.AddressWithDetails",
                                          {tmpl::FieldSpec("AddressDatabase", true), "ID", "Volunteer"});
    Value a = Value::record(address, {1, "Main"});
    Value d = Value::record(details, {a, 2, Value::absent()});
    EXPECT_EQ(d.field("Street")->as_string(), "Main");
    EXPECT_EQ(d.field("ID")->as_int(), 2);  // the outer field wins
    EXPECT_EQ(d.field("Nope"), nullptr);

    auto by_pointer = tmpl::RecordType::make("P", {tmpl::FieldSpec("AddressDatabase", true)});
    EXPECT_EQ(Value::record(by_pointer, {Value::optional(a)}).field("Street")->as_string(), "Main");

    tmpl::Map data;
    data.set("D", d);
    auto o = tmpl_test::run("{{.D.Street}} {{.D.AddressDatabase.ID}} {{.D}}", Value(data));
    EXPECT_EQ(o.out, "Main 1 {{1 Main} 2 <nil>}");
    EXPECT_EQ(
        tmpl_test::run("{{.D.Nope}}", Value(data)).error,
        "template: x:1:4: executing \"x\" at <.D.Nope>: can't evaluate field Nope in type interface {}");
}

TEST(Value, EqualityFollowsKinds) {
    auto rt = tmpl::RecordType::make("R", {"A"});
    struct Case {
        Value a, b;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {1, 1, true},
        {1, 1.0, false},
        {1, "1", false},
        {"a", "a", true},
        {Value(), Value(), true},
        {Value(), 0, false},
        {Value::list({1}), Value::list({1}), std::nullopt},
        {Value::record(rt, {1}), Value::record(rt, {1}), true},
        {Value::record(rt, {Value::list({})}), Value::record(rt, {Value::list({})}), std::nullopt},
        {Value::absent(), Value::absent(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tmpl::equal(c.a, c.b), c.want) << tmpl::type_name(c.a) << " vs " << tmpl::type_name(c.b);
    }
}

}  // namespace
