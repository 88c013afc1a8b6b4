#pragma once

// The values templates read. A Value is a small tagged handle: scalars are held
// inline, aggregates are shared and immutable once built, so copying is cheap.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tmpl {

class Value;
class Map;
class RecordType;

// An instant with the UTC offset and zone abbreviation it is shown in.
struct Time {
    int64_t unix_seconds = 0;
    int32_t nanos = 0;           // 0..999999999
    int32_t offset_seconds = 0;  // east of UTC
    std::string zone;            // abbreviation, e.g. "MST"; empty shows the numeric offset

    // Formats with a reference-time layout ("2006-01-02 15:04:05", "Jan 2, 2006", ...).
    std::string format(std::string_view layout) const;
    // The default print form: 2006-01-02 15:04:05.999999999 -0700 MST.
    std::string to_string() const;
    int64_t year() const;
};

namespace detail {
struct Heap {
    mutable std::atomic<uint32_t> refs{1};
    virtual ~Heap() = default;
};
struct StringData;
struct ListData;
struct MapData;
struct RecordData;
struct OptionalData;
struct TimeData;
}  // namespace detail

// One field of a record type; an embedded field's record fields are promoted.
struct FieldSpec {
    std::string name;
    bool embedded = false;

    FieldSpec(const char* n) : name(n) {}
    FieldSpec(std::string n, bool emb = false) : name(std::move(n)), embedded(emb) {}
};

// A named record type: field names in declaration order.
class RecordType {
  public:
    static std::shared_ptr<const RecordType> make(std::string name, std::vector<FieldSpec> fields);

    const std::string& name() const { return name_; }
    size_t size() const { return fields_.size(); }
    const std::string& field_name(size_t i) const { return fields_[i].name; }
    bool embedded(size_t i) const { return fields_[i].embedded; }
    bool has_embedded() const { return has_embedded_; }
    // Index of a direct (not promoted) field, or -1.
    int find(std::string_view name, size_t hash) const;
    int find(std::string_view name) const;

  private:
    std::string name_;
    std::vector<FieldSpec> fields_;
    std::vector<size_t> hashes_;
    // Field index + 1 by hash, 0 for an empty slot; a power of two long.
    std::vector<std::uint32_t> slots_;
    bool has_embedded_ = false;
};

using RecordTypePtr = std::shared_ptr<const RecordType>;

namespace detail {
// A record's type and field count; the fields follow in the same block. Known
// here so that reading a record's fields is inline.
struct RecordHead : Heap {
    RecordTypePtr type;
    size_t size = 0;
    explicit RecordHead(RecordTypePtr t) : type(std::move(t)) {}
};
}  // namespace detail

size_t name_hash(std::string_view s);

class Value {
  public:
    enum class Kind : uint8_t {
        Null,     // nil
        Missing,  // "no value": a map key that is not there
        Bool,
        Int,
        Float,
        String,
        List,
        Map,
        Record,
        Optional,  // absent, or present with a value; behaves like a pointer
        Time,
    };

    Value() noexcept : kind_(Kind::Null), i_(0) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
    noexcept : kind_(Kind::Int), i_(static_cast<int64_t>(i)) {}
    Value(double d) noexcept : kind_(Kind::Float), d_(d) {}
    Value(float d) noexcept : Value(static_cast<double>(d)) {}
    Value(const char* s);
    Value(std::string_view s);
    Value(const std::string& s);
    Value(std::string&& s);
    Value(Time t);
    Value(const Map& m);
    Value(Map&& m);
    template <class T>
    Value(const std::optional<T>& o) : Value() {
        if (o) {
            *this = optional(Value(*o));
        } else {
            *this = absent();
        }
    }
    template <class T>
    requires(!std::same_as<T, Value>) Value(const std::vector<T>& v) : Value() {
        std::vector<Value> items;
        items.reserve(v.size());
        for (const auto& x : v) {
            items.emplace_back(x);
        }
        *this = list(std::move(items));
    }
    Value(const std::vector<Value>& v) : Value(list(v)) {}

    Value(const Value& o) noexcept : kind_(o.kind_), i_(o.i_) { retain(); }
    Value(Value&& o) noexcept : kind_(o.kind_), i_(o.i_) {
        o.kind_ = Kind::Null;
        o.i_ = 0;
    }
    Value& operator=(const Value& o) noexcept {
        if (this != &o) {
            o.retain();
            release();
            kind_ = o.kind_;
            i_ = o.i_;
        }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            release();
            kind_ = o.kind_;
            i_ = o.i_;
            o.kind_ = Kind::Null;
            o.i_ = 0;
        }
        return *this;
    }
    ~Value() { release(); }

    static Value null() { return Value(); }
    static Value missing() noexcept {
        Value v;
        v.kind_ = Kind::Missing;
        return v;
    }
    static Value list(std::vector<Value> items);
    template <class T, class F>
    static Value list_of(const std::vector<T>& items, F&& convert) {
        std::vector<Value> out;
        out.reserve(items.size());
        for (const auto& x : items) {
            out.push_back(convert(x));
        }
        return list(std::move(out));
    }
    // A record of `type`; `fields` holds one value per field of the type, in order.
    static Value record(RecordTypePtr type, std::vector<Value> fields);
    // The same from a braced list, {a, b, c}: one allocation for the record and its fields.
    static Value record(RecordTypePtr type, std::initializer_list<Value> fields);
    static Value optional(Value v);
    static Value absent();

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_missing() const noexcept { return kind_ == Kind::Missing; }
    bool is_nil() const noexcept { return kind_ == Kind::Null || kind_ == Kind::Missing; }

    // Accessors: valid only for the matching kind.
    bool as_bool() const noexcept { return b_; }
    int64_t as_int() const noexcept { return i_; }
    double as_float() const noexcept { return d_; }
    const std::string& as_string() const noexcept;
    const std::vector<Value>& as_list() const noexcept;
    const Map& as_map() const noexcept;
    const RecordType& record_type() const noexcept { return *record_type_ptr(); }
    const RecordTypePtr& record_type_ptr() const noexcept {
        return static_cast<const detail::RecordHead*>(h_)->type;
    }
    std::span<const Value> record_fields() const noexcept {
        const auto* r = static_cast<const detail::RecordHead*>(h_);
        return {reinterpret_cast<const Value*>(r + 1), r->size};
    }
    // The value an optional holds, or nullptr when absent.
    const Value* optional_value() const noexcept;
    const Time& as_time() const noexcept;

    // Go's truth: false, 0, "", empty list or map, nil, absent are false.
    bool truthy() const noexcept;
    // A record field by name, promoted fields included; nullptr when the record has none.
    const Value* field(std::string_view name) const;
    const Value* field(std::string_view name, size_t hash) const;
    // Identity of the shared payload (aggregates), for equality of optionals.
    const void* identity() const noexcept { return has_heap() ? h_ : nullptr; }

  private:
    bool has_heap() const noexcept { return kind_ >= Kind::String && h_ != nullptr; }
    void retain() const noexcept {
        if (has_heap()) {
            h_->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept {
        if (has_heap() && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete h_;
        }
    }
    static Value from_heap(Kind k, const detail::Heap* h) noexcept {
        Value v;
        v.kind_ = k;
        v.h_ = h;
        return v;
    }

    Kind kind_;
    union {
        bool b_;
        int64_t i_;
        double d_;
        const detail::Heap* h_;
    };

    friend class Map;
};

// Page data: string keys in insertion order with lookups by key. Ranging and
// printing go in sorted key order.
class Map {
  public:
    Map();
    Map(std::initializer_list<std::pair<std::string, Value>> items);

    // Adds a key, or replaces the value of an existing key in its place.
    Map& set(std::string_view key, Value v);
    const Value* find(std::string_view key) const;
    const Value* find(std::string_view key, size_t hash) const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Entries in insertion order.
    const std::string& key_at(size_t i) const;
    const Value& value_at(size_t i) const;
    // Entry indexes in ascending key order.
    std::vector<size_t> sorted_order() const;

  private:
    void make_unique();
    std::shared_ptr<detail::MapData> data_;
};

// Go's type name of a value, as errors and printf's bad-verb forms show it.
std::string type_name(const Value& v);

// Go's == on two values: same kind and equal. Empty when the kind has no equality
// (lists, maps, records that hold them).
std::optional<bool> equal(const Value& a, const Value& b);

}  // namespace tmpl
