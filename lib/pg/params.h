#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace pg {

// A statement parameter: text of unspecified type (the server infers it from the statement), or NULL.
class Param {
  public:
    Param(std::nullopt_t) {}
    Param(std::string v) : text_(std::move(v)) {}
    Param(std::string_view v) : text_(std::string(v)) {}
    Param(const char* v) : text_(std::string(v)) {}
    Param(bool v) : text_(v ? "true" : "false") {}
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                               int> = 0>
    Param(T v) : text_(fmt::format("{}", v)) {}
    // Shortest text that reads back as the same double.
    Param(double v) : text_(fmt::format("{}", v)) {}
    template <typename T>
    Param(const std::optional<T>& v) {
        if (v) {
            text_ = Param(*v).text_;
        }
    }

    const std::optional<std::string>& text() const { return text_; }

  private:
    std::optional<std::string> text_;
};

using Params = std::vector<Param>;

}  // namespace pg
