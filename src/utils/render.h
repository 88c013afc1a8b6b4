#pragma once

#include <string_view>

#include "tmpl/func.h"
#include "tmpl/value.h"
#include "web/response.h"

namespace utils {

// The functions every page template may call: "add", "sub", "eq" (two arguments, taking the place of the
// builtin), "pageRange", and "asset" (the versioned URL of a static file, see AssetURL).
const tmpl::FuncMap& templateFuncs();

// The page-number window around currentPage: at most seven consecutive numbers kept inside 1..totalPages.
std::vector<std::int64_t> pageRange(std::int64_t currentPage, std::int64_t totalPages);

// Joins directory and name with one separator and cleans the result lexically, an empty part ignored.
std::string JoinPath(std::string_view dir, std::string_view name);

// Renders layout.html and the page file `tmpl` of the template directory (TEMPLATES_URL) with `data`,
// executing "layout": the page with the status (200 unless given), or a plain-text 500 when parsing or
// execution fails. Nothing of a failed page is sent.
void Render(web::ResponseWriter& w, std::string_view tmpl, const tmpl::Value& data, int status = 200);

}  // namespace utils
