#pragma once

// Contextual auto-escaping of a template set. Before a set is executed as
// HTML, each action reachable from the entry template gets the escaping
// functions its place in the page needs, HTML comments leave the text, and
// templates called from other contexts get context-specific copies. A
// template that cannot be escaped safely is refused with an error.

#include <string_view>

#include "base/result.h"
#include "tmpl/ast.h"
#include "tmpl/func.h"

namespace tmpl {

// Rewrites the trees of `set` reachable from the template `entry`, which
// starts in HTML text and must end there. On error `set` is unchanged.
base::Result<void, Error> escape_set(ast::TreeSet& set, std::string_view entry);

}  // namespace tmpl
