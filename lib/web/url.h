#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/error.h"
#include "web/spool.h"

namespace web {

// Form and query values: several values per name; lookups take the first. Names and values are views into
// shared buffers (one decoded buffer per parsed query or body), so copies and appends cost a few words per
// value, not the bytes again.
class Values {
  public:
    // The first value of the name, "" when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
    void add(std::string_view name, std::string_view value);
    // Appends every value of other after the values already held.
    void append(const Values& other);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Every name with its values in order, names sorted.
    std::map<std::string, std::vector<std::string>, std::less<>> map() const;

    class Collector;

  private:
    struct Entry {
        std::string_view name;
        std::string_view value;
    };
    std::vector<std::shared_ptr<const std::string>> buffers_;
    std::vector<Entry> entries_;
};

// The most fields one query or form body may hold.
inline constexpr std::size_t kMaxFormFields = 10000;

// Decodes a query component: "+" is a blank, "%XX" a byte. A malformed escape is an error naming it
// (`invalid URL escape "%zz"`).
Result<std::string> query_unescape(std::string_view s);
// Decodes a path: "%XX" is a byte, "+" stays.
Result<std::string> path_unescape(std::string_view s);
// Escapes a decoded path the default way (what a browser would send for it).
std::string path_escape(std::string_view path);

// Parses "a=1&b=2" into values, skipping pairs that fail; returns the first failure. A ";" in a pair is a
// failure; so are more than max_fields pairs (parsing stops there). The pairs that parsed are appended to
// out even then, so out is filled rather than returned.
Result<void> parse_query(std::string_view query, Values& out, std::size_t max_fields = kMaxFormFields);
// The same for an url-encoded body, read from its spool a block at a time.
Result<void> parse_query(const Spool& body, Values& out, std::size_t max_fields = kMaxFormFields);

// Lexical path cleaning: collapses doubled slashes, removes "." segments and ".." with the segment before
// them; a rooted path stays rooted; the empty path becomes ".".
std::string clean_path(std::string_view path);
// The cleaning the router applies: rooted, cleaned, a trailing slash kept.
std::string clean_request_path(std::string_view path);

}  // namespace web
