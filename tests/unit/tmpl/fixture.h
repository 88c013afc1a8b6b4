#pragma once

#include <string>

#include "tmpl/set.h"

namespace tmpl_test {

// Page data with one value of every kind.
inline tmpl::Value sample_data() {
    using namespace tmpl;
    static const auto inner = RecordType::make("main.Inner", {"X"});
    static const auto rec = RecordType::make("main.Rec", {FieldSpec("Inner", true), "A", "P"});
    Map m;
    m.set("b", 2).set("a", 1);
    Map d;
    d.set("n", nullptr)
        .set("s", "str")
        .set("i", 3)
        .set("f", 33.33)
        .set("l", Value::list({1, "a", Value(), 2.5}))
        .set("m", m)
        .set("r", Value::record(rec, {Value::record(inner, {5}), "x", Value::optional(7)}))
        .set("np", Value::absent())
        .set("t", Value(Time{1714579200, 5000, -6 * 3600, "MDT"}));
    return Value(d);
}

struct Outcome {
    std::string out;
    std::string error;  // parse or execution error, empty on success
};

// Parses `text` as template "x" and runs it as plain text with `data`.
inline Outcome run(const std::string& text, const tmpl::Value& data = sample_data(),
                   const tmpl::FuncMap& funcs = {}) {
    tmpl::Set set;
    set.add_funcs(funcs);
    if (auto err = set.parse("x", text); !err) {
        return {"", err.error().message};
    }
    Outcome o;
    if (auto err = set.execute_text("x", data, o.out); !err) {
        o.error = err.error().message;
    }
    return o;
}

}  // namespace tmpl_test
