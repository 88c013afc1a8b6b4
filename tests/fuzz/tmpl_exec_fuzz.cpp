#include <string>

#include "fuzz.h"
#include "tmpl/set.h"
#include "utils/render.h"

namespace {

// Page data of every kind, each list short, so nested ranges stay small.
const tmpl::Value& page_data() {
    static const tmpl::Value data = tmpl::Map{
        {"Title", "<b>\"x\" & 'y'</b>"},
        {"Count", 3},
        {"Ratio", 0.5},
        {"On", true},
        {"None", nullptr},
        {"URL", "javascript:alert(1)"},
        {"Names", std::vector<std::string>{"a", "<b>"}},
        {"User", tmpl::Map{{"Name", "Ann"}, {"Id", 7}, {"Tags", std::vector<std::string>{"x"}}}},
    };
    return data;
}

// Templates are written by the developers, so a template whose running time grows exponentially (nested
// ranges, templates calling themselves twice) is not a finding; such inputs are skipped.
bool may_explode(std::string_view text) {
    int calls = 0;
    for (std::string_view word : {"range", "template", "block"}) {
        for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            ++calls;
        }
    }
    return calls > 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    if (may_explode(text)) {
        return 0;
    }
    tmpl::Set set;
    set.add_funcs(utils::templateFuncs());
    if (!set.parse("page", text)) {
        return 0;
    }
    std::string out;
    (void)set.execute("page", page_data(), out);
    out.clear();
    (void)set.execute_text("page", page_data(), out);
    return 0;
}
