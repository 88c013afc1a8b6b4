/*
 * Traps when the lexer returns no tokens at all, even for empty input.
 */
#include "fuzz.h"
#include "tmpl/lex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tokens = tmpl::lex::tokenize(fuzz_text(data, size), "fuzz");
    if (tokens.empty()) {
        __builtin_trap();
    }
    return 0;
}
