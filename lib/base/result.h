#pragma once

// The outcome of a fallible call: a value, or the error that took its place. Each layer names its own error
// type (pg::Error, auth::Error, ...); callers test the result once and read either side.
//
//     auto rows = db.Query(sql, params);
//     if (!rows) { log(rows.error()); return; }
//     for (auto row : *rows) ...

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Reading the side a result does not hold is a fault in the caller: it stops the process in every build, with
// the side it asked for on stderr, rather than reading the other side's bytes.
[[noreturn]] inline void WrongSide(const char* asked) {
    std::fprintf(stderr, "base::Result: %s() called on a result that does not hold one\n", asked);
    std::abort();
}

// Wraps an error so that it converts to any Result with that error type: `return base::Fail(err);`.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> Fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) [[unlikely]] {
            WrongSide("value");
        }
        return *std::get_if<0>(&state_);
    }
    const T& value() const& {
        if (!ok()) [[unlikely]] {
            WrongSide("value");
        }
        return *std::get_if<0>(&state_);
    }
    T&& value() && {
        if (!ok()) [[unlikely]] {
            WrongSide("value");
        }
        return std::move(*std::get_if<0>(&state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // The value, or the fallback when the call failed and the error does not matter to the caller.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    const E& error() const {
        if (ok()) [[unlikely]] {
            WrongSide("error");
        }
        return *std::get_if<1>(&state_);
    }
    E& error() {
        if (ok()) [[unlikely]] {
            WrongSide("error");
        }
        return *std::get_if<1>(&state_);
    }

  private:
    std::variant<T, E> state_;
};

// A call that gives back nothing but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
    Result(Failure<F> failure) : error_(std::move(failure.error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const {
        if (ok()) [[unlikely]] {
            WrongSide("error");
        }
        return *error_;
    }
    E& error() {
        if (ok()) [[unlikely]] {
            WrongSide("error");
        }
        return *error_;
    }

  private:
    std::optional<E> error_;
};

}  // namespace base
