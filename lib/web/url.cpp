#include "web/url.h"

#include "base/ascii.h"

namespace web {

namespace {

const std::vector<std::string> kNoValues;

Err unescape(std::string_view s, std::string& out, bool plus_is_space) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            int hi = i + 1 < s.size() ? base::hex_digit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? base::hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                std::string_view bad = s.substr(i, 3);
                return "invalid URL escape \"" + std::string(bad) + "\"";
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

bool path_keeps(unsigned char c) {
    switch (c) {
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return is_unreserved(c);
    }
}

}  // namespace

std::string_view Values::get(std::string_view name) const {
    auto it = map_.find(name);
    if (it == map_.end() || it->second.empty()) {
        return {};
    }
    return it->second.front();
}

bool Values::has(std::string_view name) const {
    return map_.find(name) != map_.end();
}

const std::vector<std::string>& Values::all(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? kNoValues : it->second;
}

void Values::add(std::string name, std::string value) {
    auto it = map_.find(name);
    if (it == map_.end()) {
        it = map_.emplace(std::move(name), std::vector<std::string>{}).first;
    }
    it->second.push_back(std::move(value));
}

void Values::append(const Values& other) {
    for (const auto& [name, values] : other.map_) {
        auto& mine = map_[name];
        mine.insert(mine.end(), values.begin(), values.end());
    }
}

Err query_unescape(std::string_view s, std::string& out) {
    return unescape(s, out, true);
}

Err path_unescape(std::string_view s, std::string& out) {
    return unescape(s, out, false);
}

std::string path_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (path_keeps(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(base::kHexUpper[c >> 4]);
            out.push_back(base::kHexUpper[c & 15]);
        }
    }
    return out;
}

Err parse_query(std::string_view query, Values& out) {
    Err first;
    std::string key;
    std::string value;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            if (!first) {
                first = "invalid semicolon separator in query";
            }
            continue;
        }
        if (pair.empty()) {
            continue;
        }
        std::size_t eq = pair.find('=');
        std::string_view raw_key = pair.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        Err e = query_unescape(raw_key, key);
        if (!e) {
            e = query_unescape(raw_value, value);
        }
        if (e) {
            if (!first) {
                first = std::move(e);
            }
            continue;
        }
        out.add(key, value);
    }
    return first;
}

std::string clean_path(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) {
        out.push_back('/');
    }
    // Length of out that ".." may not remove: the root, or leading ".." segments of a relative path.
    std::size_t floor = out.size();
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view seg = path.substr(i, end - i);
        i = end;
        if (seg == ".") {
            continue;
        }
        if (seg == "..") {
            if (out.size() > floor) {
                std::size_t cut = out.rfind('/');
                if (cut == std::string::npos || cut < floor) {
                    out.resize(floor);
                } else {
                    out.resize(cut == 0 && rooted ? 1 : cut);
                }
                continue;
            }
            if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out.append("..");
                floor = out.size();
            }
            continue;
        }
        if (!out.empty() && out.back() != '/') {
            out.push_back('/');
        }
        out.append(seg);
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string clean_request_path(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    std::string cleaned = clean_path(rooted);
    if (rooted.back() == '/' && cleaned != "/") {
        cleaned.push_back('/');
    }
    return cleaned;
}

}  // namespace web
