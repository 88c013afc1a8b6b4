/*
 * Covers the values templates work on: which kind a C++ value becomes, how maps and records store
 * and find their fields, and when two values are equal. Most tests call the value functions
 * directly; the record tests also run templates, because a field node keeps lookup state between
 * the values it meets. Records are built from a shared RecordType that fixes the field order, and
 * an embedded field lends its own fields to the outer record.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "tmpl/print.h"
#include "tmpl/value.h"

namespace {

using tmpl::Value;
using K = Value::Kind;

// The literal case guards against C++ preferring the built-in pointer-to-bool conversion over one
// to std::string. An empty std::optional keeps the kind Optional and is not turned into null.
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

// Setting Title again changes its value but neither its position nor the size, which stays 3.
TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
    tmpl::Map m;
    m.set("Title", "a").set("B", 1).set("A", 2).set("Title", "b");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.key_at(0), "Title");
    EXPECT_EQ(m.value_at(0).as_string(), "b");
    EXPECT_EQ(m.find("A")->as_int(), 2);
    EXPECT_EQ(m.find("missing"), nullptr);
    std::vector<std::string> sorted;
    // sorted_order yields indexes and leaves the storage alone: with Title, B, A stored at 0, 1, 2
    // it gives 2, 1, 0.
    for (size_t i : m.sorted_order()) {
        sorted.push_back(m.key_at(i));
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"A", "B", "Title"}));

    // A value made from the map does not see later changes.
    Value frozen(m);
    m.set("B", 99);
    EXPECT_EQ(frozen.as_map().find("B")->as_int(), 1);
}

// Both ways of passing fields must give the same record. Values are matched to names by position,
// so they have to follow the order given to make.
TEST(Value, RecordsFromAVectorOrABracedListHoldTheSameFields) {
    auto type = tmpl::RecordType::make("m.Row", {"ID", "Name", "Tags", "Note"});
    std::vector<Value> fields{7, "Ann", Value::list({"a", "b"}), Value::optional("x")};
    const Value braced = Value::record(type, {7, "Ann", Value::list({"a", "b"}), Value::optional("x")});
    const Value moved = Value::record(type, std::move(fields));
    for (const Value* v : {&braced, &moved}) {
        std::string out;
        tmpl::append_value(out, *v);
        EXPECT_EQ(out, "{7 Ann [a b] x}");
        // Fatal, so that a record with the wrong number of fields stops here before its fields are
        // dereferenced.
        ASSERT_EQ(v->record_fields().size(), 4u);
        EXPECT_EQ(v->field("Name")->as_string(), "Ann");
        EXPECT_EQ(v->field("Tags")->as_list().size(), 2u);
    }
    // A copy shares the fields; they live as long as one handle does.
    Value copy = braced;
    EXPECT_EQ(copy.record_fields().data(), braced.record_fields().data());
}

// A name missing from the outer record is looked up in its embedded field, and a name found in
// neither gives a null pointer. The embedding may also be held through an optional.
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
    // `.D.AddressDatabase.ID` reaches the inner ID, 1, which the outer ID of 2 hides from `.D.ID`.
    // Printing nests the embedded record in its own braces and shows the absent pointer as <nil>.
    EXPECT_EQ(o.out, "Main 1 {{1 Main} 2 <nil>}");
    EXPECT_EQ(
        tmpl_test::run("{{.D.Nope}}", Value(data)).error,
        "template: x:1:4: executing \"x\" at <.D.Nope>: can't evaluate field Nope in type interface {}");
}

// A field node remembers where it found its name in the first record type it
// met; other types, promoted fields, an embedding that is absent or holds
// another type, and maps met later at the same node read as before.
TEST(Value, FieldNodesMeetingManyRecordTypes) {
    using tmpl::FieldSpec;
    using tmpl::RecordType;
    // The two types hold the same names in opposite slots, so a slot remembered for one and used
    // on the other would swap Name and ID visibly.
    auto base = RecordType::make("m.Base", {"Name", "ID"});
    auto other = RecordType::make("m.Other", {"ID", "Name"});
    // Both embeddings offer Name and ID, and the first one that holds a record supplies them: {b,
    // o} reads as b1, {o, b} as o2, and an absent first falls through to the second.
    auto wrap = RecordType::make("m.Wrap", {FieldSpec("First", true), FieldSpec("Second", true)});
    auto bare = RecordType::make("m.Bare", {"ID"});
    const Value b = Value::record(base, {"b", 1});
    const Value o = Value::record(other, {2, "o"});
    tmpl::Map m;
    m.set("Name", "m").set("ID", 3);
    // The plain b comes back at the end to show that the types met in between have not spoiled the
    // lookup for m.Base.
    const Value rows = Value::list({
        Value::record(wrap, {b, o}),
        b,
        o,
        Value::record(wrap, {o, b}),
        Value::record(wrap, {Value::absent(), o}),
        Value::record(wrap, {Value::optional(b), o}),
        Value(m),
        b,
    });
    // Name and ID are each read in printing and in a condition, which are separate nodes. For b
    // the parts are "b", "1", "+" and "[1]", giving b1+[1];.
    const std::string page =
        "{{range .}}{{.Name}}{{.ID}}{{if .Name}}+{{end}}{{with .ID}}[{{.}}]{{end}};{{end}}";
    const std::string want = "b1+[1];b1+[1];o2+[2];o2+[2];o2+[2];b1+[1];m3+[3];b1+[1];";
    // The escaping path runs rewritten trees, so the lookups are checked there as well as on the
    // plain ones.
    for (bool html : {true, false}) {
        tmpl::Set set;
        ASSERT_TRUE(set.parse("p", page).ok());
        std::string out;
        auto err = html ? set.execute("p", rows, out) : set.execute_text("p", rows, out);
        ASSERT_TRUE(err.ok()) << err.error().message;
        EXPECT_EQ(out, want);
        out.clear();
        // b comes first so that the node has already found Name in m.Base when m.Bare, which lacks
        // it, arrives. The lookup must then report an error, not read a remembered slot.
        err = html ? set.execute("p", Value::list({b, Value::record(bare, {4})}), out)
                   : set.execute_text("p", Value::list({b, Value::record(bare, {4})}), out);
        ASSERT_FALSE(err.ok());
        EXPECT_EQ(err.error().message,
                  "template: p:1:13: executing \"p\" at <.Name>: can't evaluate field Name in type m.Bare");
    }
}

// Equality has three results: true, false and nullopt for values that cannot be compared.
// Different kinds are simply unequal, so 1 and 1.0 give false here although the template function
// eq reports an error for them. Records compare by their fields, and one list among these makes
// the whole record incomparable.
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
