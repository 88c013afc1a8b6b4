#pragma once

// A set of named templates: add functions, parse texts and files, execute by name.
// Once executed (or prepared) a set is only read and may be executed from many
// threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tmpl/ast.h"
#include "tmpl/func.h"
#include "tmpl/value.h"

namespace tmpl {

class Set {
  public:
    Set();
    ~Set();
    Set(Set&&) noexcept;
    Set& operator=(Set&&) noexcept;

    // Functions callable from the templates; add them before parsing. A function
    // named like a builtin ("eq", "len", ...) takes its place.
    void add_funcs(const FuncMap& funcs);

    // Parses `text` as the template `name`; the templates it defines join the set.
    base::Result<void, Error> parse(std::string_view name, std::string_view text);
    // Reads and parses each file in order, each as a template named after its base name.
    base::Result<void, Error> parse_files(const std::vector<std::string>& paths);

    bool contains(std::string_view name) const;

    // Escapes the entry `name` for its HTML contexts, once. execute does this on
    // first use; calling it first keeps that work off the shared path.
    base::Result<void, Error> prepare(std::string_view name);

    // Executes `name` with contextual escaping, appending the output to `out`.
    // On error `out` holds partial output.
    base::Result<void, Error> execute(std::string_view name, const Value& data, std::string& out) const;
    // Executes `name` as a plain text template (no escaping).
    base::Result<void, Error> execute_text(std::string_view name, const Value& data, std::string& out) const;

    // The parsed (unescaped) trees.
    const ast::TreeSet& trees() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl
