#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"
#include "web/response.h"

namespace web {

// The path router. A pattern ending in "/" matches its whole subtree, any other pattern only its exact path;
// the longest matching pattern wins; matching looks at the path alone and is case-sensitive. A path with "."
// or ".." segments or doubled slashes is redirected (301) to its cleaned form, and a subtree pattern
// requested without its closing slash to the path with the slash.
class ServeMux {
  public:
    // Registers a handler. An empty pattern, an empty handler or a pattern registered before is a mistake in
    // the route table: std::invalid_argument, so the server stops at start instead of dropping a route.
    void handle(std::string pattern, Handler handler);
    void operator()(ResponseWriter& w, Request& r) const;

  private:
    const Handler* match(std::string_view path) const;

    std::map<std::string, Handler, std::less<>> exact_;
    // Subtree patterns, longest first.
    std::vector<std::pair<std::string, Handler>> subtrees_;
};

}  // namespace web
