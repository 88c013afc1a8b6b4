#pragma once

// Template text to trees.

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tmpl/ast.h"
#include "tmpl/func.h"

namespace tmpl::parse {

// The top-level template first, then those it defines, in order of definition.
using Trees = std::vector<std::unique_ptr<ast::Tree>>;
using Result = base::Result<Trees, Error>;

// Parses `text` as the template `name`; identifiers must name a builtin or an
// entry of `funcs` (which must outlive the trees: nodes point into it).
Result parse(std::string_view name, std::string_view text, const FuncMap& funcs);

ast::Builtin builtin_named(std::string_view name);

}  // namespace tmpl::parse
