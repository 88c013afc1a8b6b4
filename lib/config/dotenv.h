#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace config {

struct DotenvEntry {
    std::string key;
    std::string value;
    bool operator==(const DotenvEntry&) const = default;
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;  // in file order, repeats kept
    std::optional<std::string> error;  // set when the text is malformed; entries are then empty
};

// Parses .env text: KEY=VALUE lines, blank lines and # comments skipped, an optional "export " prefix,
// values bare (trimmed, a " #" starts a comment), '...' (literal) or "..." (\n \r \t \" \\ escapes); a quoted
// value may span lines.
DotenvParse ParseDotenv(std::string_view text);

// Reads the file and sets each of its keys that the environment does not hold yet (the last of repeated keys
// wins). The error reads e.g. "open .env: no such file or directory".
base::Result<void, std::string> LoadDotenv(const std::string& path = ".env");

}  // namespace config
