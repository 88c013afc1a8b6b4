/*
 * Decodes and encodes URL text, gathers query and form pairs, and normalises paths. Both
 * parse_query overloads feed a Collector, which decodes each pair into one buffer and hands the
 * buffer and its views to a Values in finish(), even after a failure in some pair. A Values keeps
 * shared ownership of the buffers its views point into, so its entries must not outlive them. The
 * path functions work on text alone and touch no file system.
 */
#include "web/url.h"

#include <optional>

#include "base/ascii.h"

namespace web {

namespace {

// Decodes into out, a buffer the caller may reuse from pair to pair.
Result<void> unescape(std::string_view s, std::string& out, bool plus_is_space) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // An escape cut off by the end of the input gets -1 for the absent digit and fails
            // like a bad digit; the error then quotes only what is there, such as "%4".
            int hi = i + 1 < s.size() ? base::hex_digit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? base::hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                std::string_view bad = s.substr(i, 3);
                return base::Fail("invalid URL escape \"" + std::string(bad) + "\"");
            }
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step of 2 and the loop's own
            // ++i pass over all three characters.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return {};
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// "/" is kept, so a whole path can be escaped in one go. "%", "?" and "#" are not, as they would
// change how the result is read.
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

// The view points into a shared buffer and is good only while some Values holds that buffer. An
// absent name and an empty value look alike here; has() tells them apart.
std::string_view Values::get(std::string_view name) const {
    for (const Entry& e : entries_) {
        if (e.name == name) {
            return e.value;
        }
    }
    return {};
}

bool Values::has(std::string_view name) const {
    for (const Entry& e : entries_) {
        if (e.name == name) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Values::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
        if (e.name == name) {
            out.emplace_back(e.value);
        }
    }
    return out;
}

void Values::add(std::string_view name, std::string_view value) {
    auto buffer = std::make_shared<std::string>();
    buffer->reserve(name.size() + value.size());
    buffer->append(name).append(value);
    // The views are taken once the buffer is full. Pushing the pointer below moves only the
    // pointer, not the characters, so they stay valid.
    std::string_view all = *buffer;
    entries_.push_back({all.substr(0, name.size()), all.substr(name.size())});
    buffers_.push_back(std::move(buffer));
}

void Values::append(const Values& other) {
    // Sharing the buffers keeps the copied views valid after other is gone.
    buffers_.insert(buffers_.end(), other.buffers_.begin(), other.buffers_.end());
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::map<std::string, std::vector<std::string>, std::less<>> Values::map() const {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    for (const Entry& e : entries_) {
        out[std::string(e.name)].emplace_back(e.value);
    }
    return out;
}

Result<std::string> query_unescape(std::string_view s) {
    std::string out;
    if (auto decoded = unescape(s, out, true); !decoded) {
        return base::Fail(std::move(decoded.error()));
    }
    return out;
}

Result<std::string> path_unescape(std::string_view s) {
    std::string out;
    if (auto decoded = unescape(s, out, false); !decoded) {
        return base::Fail(std::move(decoded.error()));
    }
    return out;
}

std::string path_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (path_keeps(c)) {
            out.push_back(ch);
        } else {
            // A blank, byte 0x20, becomes "%20": the high four bits give the 2, the low four the
            // 0.
            out.push_back('%');
            out.push_back(base::kHexUpper[c >> 4]);
            out.push_back(base::kHexUpper[c & 15]);
        }
    }
    return out;
}

// Collects the pairs of a query into one decoded buffer, which decoding never makes longer than the input, so
// views into it stay valid while it fills.
class Values::Collector {
  public:
    // input_size must be at least the length of all text passed to pair(). A buffer that outgrew
    // its reservation would move and leave the earlier views dangling.
    Collector(Values& out, std::size_t input_size, std::size_t max_fields)
        : out_(out), max_fields_(max_fields) {
        buffer_->reserve(input_size);
    }

    // Takes every complete pair of text; false once the field limit is reached.
    bool pairs(std::string_view text) {
        while (!text.empty()) {
            std::size_t amp = text.find('&');
            if (!pair(text.substr(0, amp))) {
                return false;
            }
            text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        }
        return true;
    }

    // Returns false only at the field limit. A malformed pair is recorded and skipped with true,
    // so the pairs after it are still taken.
    bool pair(std::string_view pair) {
        // Tested before decoding, so an escaped semicolon, "%3B", is accepted as data.
        if (pair.find(';') != std::string_view::npos) {
            fail("invalid semicolon separator in query");
            return true;
        }
        if (pair.empty()) {
            return true;
        }
        // Counts the pairs stored by this collector, not empty or failed ones, nor those already
        // in out. With a limit of 2, "a=1&b=2&c=3" stops at the third.
        if (entries_.size() == max_fields_) {
            fail("http: too many form fields");
            return false;
        }
        // Only the first "=" splits: "a=b=c" is a with "b=c", and a bare "a" has an empty value.
        std::size_t eq = pair.find('=');
        std::string_view raw_key = pair.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Both halves are decoded into scratch strings first, so a bad value does not leave its
        // key in the buffer.
        auto decoded = unescape(raw_key, key_, true);
        if (decoded) {
            decoded = unescape(raw_value, value_, true);
        }
        if (!decoded) {
            fail(std::move(decoded.error()));
            return true;
        }
        const std::size_t at = buffer_->size();
        buffer_->append(key_).append(value_);
        // After "a=1", the pair "b=22" starts at 2: its name is the byte at 2, its value the two
        // from 3.
        std::string_view text(buffer_->data() + at, key_.size() + value_.size());
        entries_.push_back({text.substr(0, key_.size()), text.substr(key_.size())});
        return true;
    }

    // Call once, at the end: it gives the buffer away.
    Result<void> finish() {
        if (!entries_.empty()) {
            out_.entries_.insert(out_.entries_.end(), entries_.begin(), entries_.end());
            out_.buffers_.push_back(std::move(buffer_));
        }
        if (first_) {
            return base::Fail(std::move(*first_));
        }
        return {};
    }

  private:
    void fail(std::string e) {
        if (!first_) {
            first_ = std::move(e);
        }
    }

    Values& out_;
    const std::size_t max_fields_;
    std::shared_ptr<std::string> buffer_ = std::make_shared<std::string>();
    std::vector<Entry> entries_;
    std::string key_;
    std::string value_;
    // The first failure, kept while parsing goes on past it.
    std::optional<std::string> first_;
};

Result<void> parse_query(std::string_view query, Values& out, std::size_t max_fields) {
    Values::Collector collect(out, query.size(), max_fields);
    // The result can be ignored, as finish() reports the limit failure too.
    collect.pairs(query);
    return collect.finish();
}

Result<void> parse_query(const Spool& body, Values& out, std::size_t max_fields) {
    if (body.in_memory()) {
        return parse_query(body.memory(), out, max_fields);
    }
    // From the file a block at a time: only a pair that spans blocks is copied whole.
    Values::Collector collect(out, static_cast<std::size_t>(body.size()), max_fields);
    SpoolReader reader(body);
    std::string block(64 << 10, '\0');
    std::string partial;
    for (;;) {
        auto got = reader.read(block.data(), block.size());
        if (!got) {
            // A read failure leaves out untouched, since the pairs gathered so far are handed over
            // only by finish().
            return base::Fail(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        std::string_view text(block.data(), *got);
        std::size_t last_amp = text.rfind('&');
        // No "&" in the block: it lies wholly inside one pair, which goes on growing.
        if (last_amp == std::string_view::npos) {
            partial.append(text);
            continue;
        }
        // For the block "ab=1&c=2&d", "ab=1" completes the partial pair, "c=2&" is parsed in place
        // and "d" starts the next partial. With a single "&" the middle part is empty.
        std::size_t first_amp = text.find('&');
        partial.append(text.substr(0, first_amp));
        // The pairs between the first and the last "&" of the block, the last one's "&" included.
        if (!collect.pair(partial) || !collect.pairs(text.substr(first_amp + 1, last_amp - first_amp))) {
            return collect.finish();
        }
        partial.assign(text.substr(last_amp + 1));
    }
    // The last pair has no "&" after it. When the body ends in "&", partial is empty and is
    // skipped.
    collect.pair(partial);
    return collect.finish();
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
            // For "../../a/../b" the floor is 5 after the leading "../..", so the later ".."
            // removes only "/a" and the result is "../../b".
            if (out.size() > floor) {
                std::size_t cut = out.rfind('/');
                // The segment lies directly on the floor: "/a" goes back to "/", and a relative
                // "a" to nothing.
                if (cut == std::string::npos || cut < floor) {
                    out.resize(floor);
                } else {
                    out.resize(cut == 0 && rooted ? 1 : cut);
                }
                continue;
            }
            // In a rooted path a ".." at the root is dropped, so "/../a" gives "/a"; a relative
            // path has to keep it.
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
    // Everything cancelled out, as in "a/..".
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
    // clean_path drops a trailing slash except for the root, so it is put back: "a//b/" becomes
    // "/a/b/", while "/" is not doubled.
    if (rooted.back() == '/' && cleaned != "/") {
        cleaned.push_back('/');
    }
    return cleaned;
}

}  // namespace web
