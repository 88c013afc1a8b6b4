#pragma once

// Runs a parsed tree against data.

#include <string>

#include "base/result.h"
#include "tmpl/ast.h"
#include "tmpl/func.h"
#include "tmpl/value.h"

namespace tmpl::exec {

// Executes `tree` (whose {{template}} calls resolve in `set`) with `data`,
// appending to `out`. Reads the trees only, so many threads may run one set.
base::Result<void, Error> execute(const ast::TreeSet& set, const ast::Tree& tree, const Value& data,
                                  std::string& out);

}  // namespace tmpl::exec
