#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pg {

struct ConnParam {
    std::string_view key;
    std::string_view value;
};

// "key='value' ..." with each value single-quoted and its \ and ' escaped, so any value (a password with a
// blank or a quote) reads back verbatim and none can add another keyword. A key with an empty value is left
// out, so libpq's default applies as for an unset one (an empty sslmode would be refused).
std::string ConnString(std::initializer_list<ConnParam> params);

std::string QuoteConnValue(std::string_view value);

}  // namespace pg
