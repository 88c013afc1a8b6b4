#pragma once

// Functions that templates call, and the error type of the engine.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "tmpl/value.h"

namespace tmpl {

// A parse or execution error; `message` reads like "template: page.html:12: ...".
struct Error {
    std::string message;
};

// What a template function gives back: a value, or an error that ends the execution.
struct CallResult {
    Value value;
    std::optional<std::string> error;

    CallResult() = default;
    CallResult(Value v) : value(std::move(v)) {}
    static CallResult fail(std::string message) {
        CallResult r;
        r.error = std::move(message);
        return r;
    }
};

// A function callable from templates; it receives the evaluated arguments (a
// pipeline's previous value comes last).
using Function = std::function<CallResult(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// An escaping function: the pipeline's value(s) in, the escaped text appended to `out`.
using EscaperFn = void (*)(std::span<const Value> args, std::string& out);

}  // namespace tmpl
