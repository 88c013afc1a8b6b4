#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace web {

// A header block: names compared without regard to case, several values per name, insertion order kept.
// Beast's field container already has exactly these properties, so the request's parsed header is moved in
// without copying.
class Headers {
  public:
    Headers() = default;
    explicit Headers(boost::beast::http::fields fields) : fields_(std::move(fields)) {}

    // The first value of the name, "" when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string_view> values(std::string_view name) const;

    // Replace all values of the name with one value. A name or value over 64 KiB is refused (false).
    bool set(std::string_view name, std::string_view value);
    // Append a value after the existing ones. Same limit as set.
    bool add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    void clear() { fields_.clear(); }
    bool empty() const { return fields_.begin() == fields_.end(); }

    template <typename F>
    void for_each(F&& f) const {
        for (const auto& field : fields_) {
            f(std::string_view(field.name_string().data(), field.name_string().size()),
              std::string_view(field.value().data(), field.value().size()));
        }
    }

  private:
    boost::beast::http::fields fields_;
};

}  // namespace web
