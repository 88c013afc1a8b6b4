/*
 * Implements the values that templates work on: booleans and numbers sit inside the Value, while
 * the other non-nil kinds reach a heap block through h_. The kind decides how h_ is cast, so
 * callers check it before using an accessor. A null h_ stands for an empty string, an empty list
 * or an absent optional. Record types find fields through a hash table built once, and maps share
 * their entries until one of them is written to.
 */
#include "tmpl/value.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <memory>
#include <new>

namespace tmpl {

namespace detail {
struct StringData : Heap {
    std::string s;
    explicit StringData(std::string v) : s(std::move(v)) {}
};
struct ListData : Heap {
    std::vector<Value> items;
    explicit ListData(std::vector<Value> v) : items(std::move(v)) {}
};
// Entries stay in insertion order and are searched one by one; Map::set keeps the keys unique.
struct MapData {
    struct Entry {
        std::string key;
        size_t hash;
        Value value;
    };
    std::vector<Entry> entries;
};
struct MapBox : Heap {
    Map map;
    explicit MapBox(Map m) : map(std::move(m)) {}
};
// The fields follow the record in the same block: one allocation per record.
struct RecordData final : RecordHead {
    using RecordHead::RecordHead;
    // Relies on `size` being the number of fields constructed, which make() keeps true by raising
    // it after each one.
    ~RecordData() override { std::destroy_n(fields(), size); }
    // Made by make() with room for the fields, so freed as a block of any size.
    static void operator delete(void* p) { ::operator delete(p); }

    Value* fields() noexcept { return reinterpret_cast<Value*>(this + 1); }
    const Value* fields() const noexcept { return reinterpret_cast<const Value*>(this + 1); }

    // One field per field of `t`: moved (or copied, from const values) from `from`, nil past its end.
    template <class Field>
    static RecordData* make(RecordTypePtr t, std::span<Field> from) {
        // The fields begin at this + 1, so RecordData may add no members of its own and its size
        // must be a multiple of Value's alignment.
        static_assert(sizeof(RecordData) == sizeof(RecordHead) && sizeof(RecordData) % alignof(Value) == 0);
        // Read before the type pointer is moved into the new record, after which `t` is empty.
        const size_t n = t->size();
        auto* r = ::new (::operator new(sizeof(RecordData) + n * sizeof(Value))) RecordData(std::move(t));
        for (Value* f = r->fields(); r->size < n; ++f) {
            if (r->size < from.size()) {
                std::construct_at(f, std::move(from[r->size]));
            } else {
                std::construct_at(f);
            }
            ++r->size;
        }
        return r;
    }
};
struct OptionalData : Heap {
    Value value;
    explicit OptionalData(Value v) : value(std::move(v)) {}
};
struct TimeData : Heap {
    Time t;
    explicit TimeData(Time v) : t(std::move(v)) {}
};
}  // namespace detail

namespace {
// Let the accessors return a reference even when h_ is null.
const std::string kEmptyString;
const std::vector<Value> kEmptyList;
const Map kEmptyMap;
}  // namespace

// Hashes passed to the find and field overloads must come from here, or lookups miss. std::hash is
// only stable within one run, so the results are not fit for storing.
size_t name_hash(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

RecordTypePtr RecordType::make(std::string name, std::vector<FieldSpec> fields) {
    auto t = std::make_shared<RecordType>();
    t->name_ = std::move(name);
    for (const auto& f : fields) {
        t->hashes_.push_back(name_hash(f.name));
        t->has_embedded_ = t->has_embedded_ || f.embedded;
    }
    t->fields_ = std::move(fields);
    // An open-addressed table at most half full: a lookup probes one or two slots instead of every field.
    size_t size = 4;
    // Doubling keeps the size a power of two, so a mask can replace the modulo. Five fields need
    // at least 10 slots and get 16.
    while (size < 2 * t->fields_.size()) {
        size *= 2;
    }
    t->slots_.assign(size, 0);
    for (size_t i = 0; i < t->fields_.size(); ++i) {
        // Searches the table while it is being filled, which is why fields_ and hashes_ are
        // complete before this loop. A repeated field can still be reached by index.
        if (t->find(t->fields_[i].name, t->hashes_[i]) >= 0) {
            continue;  // a repeated name: the first field keeps it
        }
        size_t s = t->hashes_[i] & (size - 1);
        while (t->slots_[s] != 0) {
            s = (s + 1) & (size - 1);
        }
        // Slots hold the index plus one, leaving 0 to mean free.
        t->slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
    return t;
}

// Probes from the hash's home slot until a free one ends the search; make() leaves at least half
// the slots free, so there is one to find. Comparing hashes first avoids most string comparisons.
// Returns -1 if the name is unknown.
int RecordType::find(std::string_view name, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
        const size_t i = slots_[s] - 1;
        if (hashes_[i] == hash && fields_[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int RecordType::find(std::string_view name) const {
    return find(name, name_hash(name));
}

Value::Value(const char* s) : Value(std::string_view(s)) {}
Value::Value(std::string_view s) : Value(std::string(s)) {}
Value::Value(const std::string& s) : Value(std::string(s)) {}
Value::Value(std::string&& s) : kind_(Kind::String), h_(nullptr) {
    // An empty string gets no block; truthy depends on that, as it does for lists.
    if (!s.empty()) {
        h_ = new detail::StringData(std::move(s));
    }
}
Value::Value(Time t) : kind_(Kind::Time), h_(new detail::TimeData(std::move(t))) {}
Value::Value(const Map& m) : kind_(Kind::Map), h_(new detail::MapBox(m)) {}
Value::Value(Map&& m) : kind_(Kind::Map), h_(new detail::MapBox(std::move(m))) {}

Value Value::list(std::vector<Value> items) {
    if (items.empty()) {
        return from_heap(Kind::List, nullptr);
    }
    return from_heap(Kind::List, new detail::ListData(std::move(items)));
}

Value Value::record(RecordTypePtr type, std::vector<Value> fields) {
    // The assert is gone in NDEBUG builds; make() then fills missing fields with nil and ignores
    // extra ones.
    assert(type && fields.size() == type->size());
    return from_heap(Kind::Record, detail::RecordData::make(std::move(type), std::span<Value>(fields)));
}

Value Value::record(RecordTypePtr type, std::initializer_list<Value> fields) {
    assert(type && fields.size() == type->size());
    return from_heap(
        Kind::Record,
        detail::RecordData::make(std::move(type), std::span<const Value>(fields.begin(), fields.size())));
}

// An optional that holds nil still has a block, so it is truthy, unlike an absent one.
Value Value::optional(Value v) {
    return from_heap(Kind::Optional, new detail::OptionalData(std::move(v)));
}
Value Value::absent() {
    return from_heap(Kind::Optional, nullptr);
}

// The cast is unchecked: the kind must be String, or the block is read as the wrong type. The same
// goes for the accessors below.
const std::string& Value::as_string() const noexcept {
    return h_ ? static_cast<const detail::StringData*>(h_)->s : kEmptyString;
}
const std::vector<Value>& Value::as_list() const noexcept {
    return h_ ? static_cast<const detail::ListData*>(h_)->items : kEmptyList;
}
const Map& Value::as_map() const noexcept {
    return h_ ? static_cast<const detail::MapBox*>(h_)->map : kEmptyMap;
}
const Value* Value::optional_value() const noexcept {
    return h_ ? &static_cast<const detail::OptionalData*>(h_)->value : nullptr;
}
const Time& Value::as_time() const noexcept {
    // No null case here, because the Time constructor always allocates a block.
    return static_cast<const detail::TimeData*>(h_)->t;
}

bool Value::truthy() const noexcept {
    switch (kind_) {
        case Kind::Null:
        case Kind::Missing:
            return false;
        case Kind::Bool:
            return b_;
        case Kind::Int:
            return i_ != 0;
        case Kind::Float:
            // NaN compares unequal to 0 and so counts as true.
            return d_ != 0;
        case Kind::String:
        case Kind::List:
            return h_ != nullptr;
        case Kind::Map:
            // Constructing from a Map allocates a box even for an empty one, so the pointer says
            // nothing about emptiness.
            return !as_map().empty();
        case Kind::Optional:
            return h_ != nullptr;
        case Kind::Record:
        case Kind::Time:
            return true;
    }
    return false;
}

const Value* Value::field(std::string_view name) const {
    return field(name, name_hash(name));
}

// Looks at the record's own fields first, then searches embedded records level by level. Returns
// null for other kinds and unknown names; the pointer refers into the record that holds the field.
const Value* Value::field(std::string_view name, size_t hash) const {
    if (kind_ != Kind::Record) {
        return nullptr;
    }
    const auto& type = record_type();
    if (int i = type.find(name, hash); i >= 0) {
        return &record_fields()[static_cast<size_t>(i)];
    }
    if (!type.has_embedded()) {
        return nullptr;
    }
    // Promoted fields: the shallowest embedding that has the name wins.
    std::vector<const Value*> level{this};
    // Starts from this record, whose own names have already missed. Within one level the first
    // match in field order is returned, with no check for a second.
    while (!level.empty()) {
        std::vector<const Value*> next;
        for (const Value* rec : level) {
            const auto& t = rec->record_type();
            for (size_t i = 0; i < t.size(); ++i) {
                if (!t.embedded(i)) {
                    continue;
                }
                const Value* inner = &rec->record_fields()[i];
                // Looks through one optional, so an embedded optional record also promotes its
                // fields; an absent one is skipped.
                if (inner->kind() == Kind::Optional) {
                    inner = inner->optional_value();
                }
                if (inner == nullptr || inner->kind() != Kind::Record) {
                    continue;
                }
                if (int j = inner->record_type().find(name, hash); j >= 0) {
                    return &inner->record_fields()[static_cast<size_t>(j)];
                }
                next.push_back(inner);
            }
        }
        level = std::move(next);
    }
    return nullptr;
}

Map::Map() = default;

Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
    for (const auto& [k, v] : items) {
        set(k, v);
    }
}

// Copy on write: afterwards data_ is set and belongs to this Map alone, so a change does not show
// in Maps that shared it.
void Map::make_unique() {
    if (!data_) {
        data_ = std::make_shared<detail::MapData>();
    } else if (data_.use_count() > 1) {
        data_ = std::make_shared<detail::MapData>(*data_);
    }
}

// Overwriting a key keeps its position; a new one goes to the end. Appending may move the entries,
// so pointers from find and references from key_at or value_at do not outlive a call.
Map& Map::set(std::string_view key, Value v) {
    make_unique();
    size_t h = name_hash(key);
    for (auto& e : data_->entries) {
        if (e.hash == h && e.key == key) {
            e.value = std::move(v);
            return *this;
        }
    }
    data_->entries.push_back({std::string(key), h, std::move(v)});
    return *this;
}

const Value* Map::find(std::string_view key) const {
    return find(key, name_hash(key));
}

const Value* Map::find(std::string_view key, size_t hash) const {
    if (!data_) {
        return nullptr;
    }
    for (const auto& e : data_->entries) {
        if (e.hash == hash && e.key == key) {
            return &e.value;
        }
    }
    return nullptr;
}

size_t Map::size() const {
    return data_ ? data_->entries.size() : 0;
}
// `i` must be below size(); a Map never written to has no data_ to read.
const std::string& Map::key_at(size_t i) const {
    return data_->entries[i].key;
}
const Value& Map::value_at(size_t i) const {
    return data_->entries[i].value;
}

// Returns positions for key_at and value_at in byte order of the keys and leaves the entries
// alone: keys b, a, c give 1, 0, 2.
std::vector<size_t> Map::sorted_order() const {
    std::vector<size_t> idx(size());
    for (size_t i = 0; i < idx.size(); ++i) {
        idx[i] = i;
    }
    std::sort(idx.begin(), idx.end(), [this](size_t a, size_t b) { return key_at(a) < key_at(b); });
    return idx;
}

std::string type_name(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Null:
        case K::Missing:
            return "<nil>";
        case K::Bool:
            return "bool";
        case K::Int:
            return "int";
        case K::Float:
            return "float64";
        case K::String:
            return "string";
        case K::List:
            return "[]interface {}";
        case K::Map:
            return "map[string]interface {}";
        case K::Record:
            return v.record_type().name();
        case K::Optional:
            // An absent optional has no value to take a type from, so it gets a fixed name.
            return v.optional_value() ? "*" + type_name(*v.optional_value()) : "*string";
        case K::Time:
            return "time.Time";
    }
    return "?";
}

// Returns nullopt when two values cannot be compared, as with two lists or two maps. Different
// kinds are simply unequal, so int 1 and float 1.0 give false.
std::optional<bool> equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.is_nil() || b.is_nil()) {
        return a.is_nil() && b.is_nil();
    }
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case K::Bool:
            return a.as_bool() == b.as_bool();
        case K::Int:
            return a.as_int() == b.as_int();
        case K::Float:
            return a.as_float() == b.as_float();
        case K::String:
            return a.as_string() == b.as_string();
        case K::List:
        case K::Map:
            return std::nullopt;
        case K::Record: {
            const auto& ta = a.record_type();
            const auto& tb = b.record_type();
            // Separate type objects with the same name count as one type, so the field counts are
            // checked before the fields are paired.
            if (&ta != &tb && ta.name() != tb.name()) {
                return false;
            }
            const auto fa = a.record_fields();
            const auto fb = b.record_fields();
            if (fa.size() != fb.size()) {
                return false;
            }
            bool all = true;
            // Goes on after a mismatch, because a later pair of lists or maps must still make the
            // result nullopt.
            for (size_t i = 0; i < fa.size(); ++i) {
                auto e = equal(fa[i], fb[i]);
                if (!e) {
                    return std::nullopt;
                }
                all = all && *e;
            }
            return all;
        }
        case K::Optional:
            // Compares identities, not the values held.
            return a.identity() == b.identity();
        case K::Time: {
            const Time& x = a.as_time();
            const Time& y = b.as_time();
            // The same instant at two different offsets is unequal.
            return x.unix_seconds == y.unix_seconds && x.nanos == y.nanos &&
                   x.offset_seconds == y.offset_seconds && x.zone == y.zone;
        }
        // Nil values were settled at the top; these cases only complete the switch.
        case K::Null:
        case K::Missing:
            break;
    }
    return false;
}

}  // namespace tmpl
