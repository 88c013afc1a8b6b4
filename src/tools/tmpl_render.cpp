// tmpl-render DIR PAGE < data.json: renders DIR/layout.html with DIR/PAGE the
// way pages are rendered for requests, and prints the page or the error.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "page_data.h"
#include "tmpl/set.h"
#include "utils/render.h"

namespace {

// Ends with a blank line because --help prints kPageDataHelp straight after it.
constexpr const char* kUsage =
    "usage: tmpl-render DIR PAGE < data.json\n"
    "\n"
    "Parses DIR/layout.html and then DIR/PAGE into one template set with the\n"
    "application's template functions, executes the template \"layout\" with\n"
    "the page data read from standard input and prints the page. On a parsing\n"
    "or execution error it prints the error to standard error and exits with\n"
    "status 1; bad arguments or page data exit with status 2.\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << kUsage << tools::kPageDataHelp;
        return 0;
    }
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    // All of standard input is read before any template is opened, so bad page data exits with 2
    // even when the templates would not parse.
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    tools::PageData data = tools::page_data_from_json(input);
    if (data.error) {
        std::cerr << *data.error << "\n";
        return 2;
    }

    tmpl::Set set;
    set.add_funcs(utils::templateFuncs());
    auto parsed =
        set.parse_files({utils::JoinPath(argv[1], "layout.html"), utils::JoinPath(argv[1], argv[2])});
    if (!parsed) {
        std::cerr << "Template parsing error: " << parsed.error().message << "\n";
        return 1;
    }
    // The page is gathered in memory and printed after execution succeeds; a template that fails
    // halfway leaves nothing on standard output.
    std::string out;
    if (auto executed = set.execute("layout", data.value, out); !executed) {
        std::cerr << "Template execution error: " << executed.error().message << "\n";
        return 1;
    }
    // Writing by length keeps any zero bytes in the page. The flush makes a buffered write that
    // fails, as on a full disk, show up in the exit status.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
