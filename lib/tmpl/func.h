#pragma once

// Functions that templates call, and the error type of the engine.

#include <functional>
#include <map>
#include <span>
#include <string>

#include "base/result.h"
#include "tmpl/value.h"

namespace tmpl {

// A parse or execution error; `message` reads like "template: page.html:12: ...".
struct Error {
    std::string message;
};

// What a template function gives back: a value, or the message of an error that ends the execution.
using CallResult = base::Result<Value, std::string>;

// A function callable from templates; it receives the evaluated arguments (a
// pipeline's previous value comes last).
using Function = std::function<CallResult(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// An escaping function: the pipeline's value(s) in, the escaped text appended to `out`.
using EscaperFn = void (*)(std::span<const Value> args, std::string& out);

}  // namespace tmpl
