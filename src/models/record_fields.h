#pragma once

// A record type as templates see it, declared once: its name and its fields as (name, member) pairs in the
// order templates read them, so a field's name and its value cannot drift apart. The value is built in one
// allocation, as a braced list of its fields; from an rvalue record the texts are moved in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/records.h"
#include "pg/rows.h"
#include "tmpl/value.h"

namespace models {

// A name converts to a plain field; an embedded one is spelled as a FieldSpec
// (AddressDatabase::embedded_field()).
template <class T, class M>
struct Field {
    tmpl::FieldSpec spec;
    M T::*member;
};

// One member as a template value.
inline tmpl::Value FieldValue(std::int64_t v) {
    return v;
}
inline tmpl::Value FieldValue(double v) {
    return v;
}
inline tmpl::Value FieldValue(bool v) {
    return v;
}
inline tmpl::Value FieldValue(const std::string& v) {
    return v;
}
inline tmpl::Value FieldValue(std::string&& v) {
    return std::move(v);
}
inline tmpl::Value FieldValue(const std::optional<std::int64_t>& v) {
    return v;
}
inline tmpl::Value FieldValue(const std::optional<std::string>& v) {
    return v ? tmpl::Value::optional(tmpl::Value(*v)) : tmpl::Value::absent();
}
inline tmpl::Value FieldValue(std::optional<std::string>&& v) {
    return v ? tmpl::Value::optional(tmpl::Value(std::move(*v))) : tmpl::Value::absent();
}
inline tmpl::Value FieldValue(const pg::Timestamp& v) {
    return TemplateTime(v);
}
// A nested record, moved from when the outer one is.
template <class R>
requires requires(R&& r) {
    std::forward<R>(r).to_value();
}
tmpl::Value FieldValue(R&& r) {
    return std::forward<R>(r).to_value();
}
template <class R>
tmpl::Value FieldValue(const std::vector<R>& records) {
    return tmpl::Value::list_of(records, [](const R& r) { return r.to_value(); });
}

template <class T, class... M>
class RecordFields {
  public:
    explicit RecordFields(std::string name, Field<T, M>... fields)
        : fields_(fields...), type_(tmpl::RecordType::make(std::move(name), {fields.spec...})) {}

    tmpl::Value ValueOf(const T& record) const { return Build(record, std::index_sequence_for<M...>{}); }
    tmpl::Value ValueOf(T&& record) const {
        return Build(std::move(record), std::index_sequence_for<M...>{});
    }

  private:
    // Each member is taken once, so moving each out of an rvalue record leaves none read after its move.
    template <class R, std::size_t... I>
    tmpl::Value Build(R&& record, std::index_sequence<I...>) const {
        return tmpl::Value::record(type_,
                                   {FieldValue(std::forward<R>(record).*(std::get<I>(fields_).member))...});
    }

    std::tuple<Field<T, M>...> fields_;
    tmpl::RecordTypePtr type_;
};

}  // namespace models
