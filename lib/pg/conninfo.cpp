/*
 * Builds libpq keyword strings: ConnString joins the pairs that have a value with blanks and sends
 * each value through QuoteConnValue, which turns it's into 'it\'s' and an empty value into ''.
 */
#include "pg/conninfo.h"

namespace pg {

std::string QuoteConnValue(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') {
            out += '\\';
        }
        out += c;
    }
    out += '\'';
    return out;
}

std::string ConnString(std::initializer_list<ConnParam> params) {
    std::string out;
    for (const auto& p : params) {
        if (p.value.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += p.key;
        out += '=';
        out += QuoteConnValue(p.value);
    }
    return out;
}

}  // namespace pg
