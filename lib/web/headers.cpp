/*
 * Wraps Beast's field container behind std::string_view, checking sizes before every insertion so
 * that an oversized field gives false instead of an exception.
 */
#include "web/headers.h"

namespace web {

namespace {

// Beast keeps name and value lengths in 16 bits and throws beyond that.
constexpr std::size_t kMaxFieldPart = 65000;

boost::beast::string_view bsv(std::string_view s) {
    return {s.data(), s.size()};
}

}  // namespace

// The view points into the stored field, so it must not be used after that field is replaced or
// deleted. An empty result can also mean a field with an empty value; has tells the two apart.
std::string_view Headers::get(std::string_view name) const {
    auto it = fields_.find(bsv(name));
    if (it == fields_.end()) {
        return {};
    }
    return {it->value().data(), it->value().size()};
}

bool Headers::has(std::string_view name) const {
    return fields_.find(bsv(name)) != fields_.end();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    auto range = fields_.equal_range(bsv(name));
    for (auto it = range.first; it != range.second; ++it) {
        out.emplace_back(it->value().data(), it->value().size());
    }
    return out;
}

bool Headers::set(std::string_view name, std::string_view value) {
    // Checked before fields_ is touched, so a refused call leaves the earlier values in place.
    if (name.empty() || name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
        return false;
    }
    fields_.set(bsv(name), bsv(value));
    return true;
}

bool Headers::add(std::string_view name, std::string_view value) {
    if (name.empty() || name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
        return false;
    }
    fields_.insert(bsv(name), bsv(value));
    return true;
}

void Headers::del(std::string_view name) {
    fields_.erase(bsv(name));
}

}  // namespace web
