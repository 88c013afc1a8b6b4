/*
 * Traps if config::ParseDotenv reports an error yet still hands back entries.
 */
#include "config/dotenv.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    config::DotenvParse parsed = config::ParseDotenv(fuzz_text(data, size));
    if (parsed.error && !parsed.entries.empty()) {
        __builtin_trap();
    }
    return 0;
}
