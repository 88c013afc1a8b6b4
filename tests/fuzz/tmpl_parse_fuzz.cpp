/*
 * Parses the input with the page functions known and traps if a successful result is empty.
 */
#include "fuzz.h"
#include "tmpl/parse.h"
#include "utils/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = tmpl::parse::parse("fuzz", fuzz_text(data, size), utils::templateFuncs());
    if (result && result->empty()) {
        __builtin_trap();
    }
    return 0;
}
