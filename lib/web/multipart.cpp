/*
 * Parses a multipart form body into values and files without holding the whole body in memory.
 * parse_multipart drives a Parser in a fixed order: start skips to the first delimiter, then for
 * each part read_headers runs first and read_body second, and read_body reports whether another
 * part follows. Parser takes its input from a Scanner, whose buffer and position carry over from
 * one step to the next, so no step may be left out, even for a part nobody wants. Errors travel up
 * as Err, where nullopt means success.
 */
#include "web/multipart.h"

#include <algorithm>

#include "base/ascii.h"

namespace web {

namespace {

constexpr std::size_t kChunk = 64 << 10;
// Bound on one part's header block.
constexpr std::size_t kMaxPartHeader = 1 << 20;

// Cuts the longest run of token characters off the front of s. An empty result means s did not
// start with one, and s is then unchanged.
std::string_view consume_token(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && base::is_mime_token_char(s[i])) {
        ++i;
    }
    std::string_view token = s.substr(0, i);
    s.remove_prefix(i);
    return token;
}

void skip_space(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
}

// A token or a quoted string; false when neither is there.
bool consume_value(std::string_view& s, std::string& out) {
    out.clear();
    if (s.empty()) {
        return false;
    }
    if (s.front() != '"') {
        std::string_view token = consume_token(s);
        // An unquoted value must have at least one character, whereas the quoted form "" is
        // accepted as an empty value.
        out.assign(token);
        return !token.empty();
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        // A backslash is dropped only in front of a tspecial; otherwise it stays as an ordinary
        // character. A client path such as "C:\dir" therefore keeps its backslash.
        if (c == '\\' && i + 1 < s.size() && base::is_mime_tspecial(s[i + 1])) {
            out.push_back(s[i + 1]);
            ++i;
        } else if (c == '\r' || c == '\n') {
            return false;
        } else {
            out.push_back(c);
        }
    }
    // The closing quote never came.
    return false;
}

// The final element of a client's file name, like a base name on a slash-separated path.
std::string base_name(std::string_view name) {
    // Trailing slashes go first, so "a/b/" gives "b". The size check leaves one character, so
    // "///" ends as "/". An empty name gives ".". Backslashes do not separate.
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    if (name == "/") {
        return "/";
    }
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    return name.empty() ? std::string(".") : std::string(name);
}

// Buffered reading over the body with a search for the part delimiter.
class Scanner {
  public:
    explicit Scanner(const Spool& body) : reader_(body) {}

    // Ensures at least n bytes are buffered unless the body ends first; returns the buffered count.
    Err fill(std::size_t n, std::size_t& have) {
        while (buf_.size() - pos_ < n && !eof_) {
            // Consumed bytes are dropped only once they make up at least half of the buffer, so
            // the cost of moving the rest stays small against the bytes read. This moves the data,
            // so a view taken before fill must be fetched again afterwards.
            if (pos_ > 0 && pos_ >= buf_.size() / 2) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            std::size_t old = buf_.size();
            buf_.resize(old + kChunk);
            std::size_t got = 0;
            Err e = reader_.read(buf_.data() + old, kChunk, got);
            // Trimmed to what was really read before the error is looked at, so the buffer never
            // holds filler bytes.
            buf_.resize(old + got);
            if (e) {
                return e;
            }
            // Only a read of zero bytes marks the end; a short read just makes the loop go on.
            if (got == 0) {
                eof_ = true;
            }
        }
        have = buf_.size() - pos_;
        return std::nullopt;
    }

    // The unread bytes. The view is valid until the next fill, which may move or reallocate the
    // buffer; consume alone leaves it intact.
    std::string_view view() const { return std::string_view(buf_).substr(pos_); }
    bool at_end() const { return eof_; }
    void consume(std::size_t n) { pos_ += n; }

    // Reads one line including its "\n" (or up to the end of the body). False at the end of the body or when
    // the line exceeds max.
    Err read_line(std::string& line, std::size_t max, bool& ok) {
        line.clear();
        ok = false;
        for (;;) {
            std::string_view v = view();
            std::size_t nl = v.find('\n');
            if (nl != std::string_view::npos) {
                line.append(v.substr(0, nl + 1));
                consume(nl + 1);
                ok = line.size() <= max;
                return std::nullopt;
            }
            // No line end yet: the buffered bytes move into line and are consumed, so the next
            // search covers new input only. The check below stops a line without an end from
            // growing far past max.
            line.append(v);
            consume(v.size());
            if (line.size() > max) {
                return std::nullopt;
            }
            std::size_t have = 0;
            if (Err e = fill(1, have)) {
                return e;
            }
            if (have == 0) {
                // A last line without "\n" still counts as a line; with nothing collected, the
                // body is over.
                ok = !line.empty();
                return std::nullopt;
            }
        }
    }

    // Consumes input up to and including the next "\n".
    Err skip_line() {
        for (;;) {
            std::string_view v = view();
            std::size_t nl = v.find('\n');
            if (nl != std::string_view::npos) {
                consume(nl + 1);
                return std::nullopt;
            }
            consume(v.size());
            std::size_t have = 0;
            if (Err e = fill(1, have)) {
                return e;
            }
            if (have == 0) {
                return std::nullopt;
            }
        }
    }

  private:
    SpoolReader reader_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

class Parser {
  public:
    Parser(const Spool& body, std::string_view boundary)
        : scan_(body), dash_(std::string("--") + std::string(boundary)) {}

    // Moves to the first part. False (no error) when the body holds no parts.
    Err start(bool& more) {
        std::string line;
        for (;;) {
            bool ok = false;
            // A boundary line is short; longer preamble lines are skipped without being kept.
            const std::size_t max = dash_.size() + 1024;
            if (Err e = scan_.read_line(line, max, ok)) {
                return e;
            }
            if (!ok && line.size() > max) {
                if (Err e = scan_.skip_line()) {
                    return e;
                }
                continue;
            }
            // The body ended before any delimiter line was seen.
            if (!ok) {
                return std::string("multipart: NextPart: EOF");
            }
            // Tested before the ordinary delimiter, since "--b--" also starts with "--b". A
            // closing line at this point means a form without parts.
            if (is_final(line)) {
                more = false;
                return std::nullopt;
            }
            if (line.compare(0, dash_.size(), dash_) == 0) {
                std::string_view rest = std::string_view(line).substr(dash_.size());
                skip_space(rest);
                // The first delimiter line settles the line ending for the whole body: if it ends
                // in a bare "\n", nl_ changes from "\r\n", and read_body and finish_delimiter then
                // expect "\n" too.
                if (rest == "\n") {
                    nl_ = "\n";
                }
                // Any other text after the boundary makes this a preamble line: with boundary "b",
                // "--bx" leaves "x" plus the line end, and the loop goes on.
                if (rest == nl_) {
                    more = true;
                    return std::nullopt;
                }
            }
        }
    }

    Err read_headers(Headers& headers) {
        std::string line;
        std::string name;
        std::string value;
        std::size_t total = 0;
        // A field is stored only when the next one starts or the block ends, because continuation
        // lines may still add to its value.
        auto flush = [&]() {
            if (!name.empty()) {
                headers.add(name, value);
            }
            name.clear();
            value.clear();
        };
        for (;;) {
            bool ok = false;
            if (Err e = scan_.read_line(line, kMaxPartHeader, ok)) {
                return e;
            }
            if (!ok) {
                return std::string(line.size() > kMaxPartHeader ? "multipart: message too large"
                                                                : "multipart: NextPart: EOF");
            }
            // The limit covers the sum of all lines in the block, line ends included, not just
            // each line by itself.
            total += line.size();
            if (total > kMaxPartHeader) {
                return std::string("multipart: message too large");
            }
            std::string_view l = line;
            if (!l.empty() && l.back() == '\n') {
                l.remove_suffix(1);
            }
            if (!l.empty() && l.back() == '\r') {
                l.remove_suffix(1);
            }
            // The blank line ends the block. The last field is still pending and has to be flushed
            // here.
            if (l.empty()) {
                flush();
                return std::nullopt;
            }
            // A folded line continues the field before it, its leading blanks reduced to one
            // space: "a: b" followed by "   c" gives "b c". As the first line of a block it has
            // nothing to continue and is an error.
            if (l.front() == ' ' || l.front() == '\t') {
                if (name.empty()) {
                    return "malformed MIME header initial line: " + std::string(l);
                }
                skip_space(l);
                value += ' ';
                value.append(l);
                continue;
            }
            flush();
            std::size_t colon = l.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                return "malformed MIME header line: " + std::string(l);
            }
            std::string_view key = l.substr(0, colon);
            for (char c : key) {
                // Blanks are not token characters, so "Name : x", with a space before the colon,
                // is refused.
                if (!base::is_mime_token_char(c)) {
                    return "malformed MIME header line: " + std::string(l);
                }
            }
            std::string_view v = l.substr(colon + 1);
            skip_space(v);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
                v.remove_suffix(1);
            }
            name.assign(key);
            value.assign(v);
        }
    }

    // Streams the part's content to sink(chunk) -> Err, then reads the delimiter line; more says whether
    // another part follows.
    template <typename Sink>
    Err read_body(Sink&& sink, bool& more) {
        // The line end before the boundary belongs to the delimiter, not to the content, so it
        // never reaches the sink.
        const std::string delim = nl_ + dash_;
        std::size_t have = 0;
        for (;;) {
            if (Err e = scan_.fill(delim.size() + 2, have)) {
                return e;
            }
            std::string_view v = scan_.view();
            std::size_t at = v.find(delim);
            if (at == std::string_view::npos) {
                if (scan_.at_end()) {
                    return std::string("unexpected EOF");
                }
                // Keep a tail that may be the start of the delimiter.
                std::size_t keep = std::min(v.size(), delim.size() - 1);
                std::size_t safe = v.size() - keep;
                if (safe > 0) {
                    if (Err e = sink(v.substr(0, safe))) {
                        return e;
                    }
                    scan_.consume(safe);
                }
                // Asking for one byte more than is held back forces a read or the end of the body;
                // without it the loop could spin on the same bytes.
                if (Err e = scan_.fill(keep + 1, have)) {
                    return e;
                }
                continue;
            }
            // What follows the delimiter decides whether it is one.
            const std::size_t after = at + delim.size();
            // Two bytes past the delimiter are needed to recognize "--". The offset at counts from
            // the read position and survives the fill, but the view must be taken anew.
            if (Err e = scan_.fill(after + 2, have)) {
                return e;
            }
            v = scan_.view();
            if (v.size() <= after) {
                return std::string("unexpected EOF");
            }
            std::string_view rest = v.substr(after);
            const char next = rest.front();
            // A longer word that merely starts with the boundary is content: for "b", the bytes
            // "\r\n--bc" do not end the part.
            const bool real =
                rest.substr(0, 2) == "--" || next == ' ' || next == '\t' || next == '\r' || next == '\n';
            if (!real && !(next == '-' && rest.size() == 1)) {
                // Passes on the content and just the first byte of the false match, so that a real
                // delimiter starting inside it is still found.
                if (Err e = sink(v.substr(0, at + 1))) {
                    return e;
                }
                scan_.consume(at + 1);
                continue;
            }
            // The body ended after a single "-", so this can be neither content nor a complete
            // closing delimiter.
            if (!real) {
                return std::string("unexpected EOF");
            }
            // The chunk is empty when the delimiter comes first, so a sink must accept an empty
            // view.
            if (Err e = sink(v.substr(0, at))) {
                return e;
            }
            // Stops right behind the boundary, leaving the rest of the line for finish_delimiter.
            scan_.consume(after);
            return finish_delimiter(more);
        }
    }

  private:
    bool is_final(std::string_view line) const {
        // The prefix test must come first: it ensures that line is at least as long as dash_,
        // without which substr would throw.
        if (line.compare(0, dash_.size(), dash_) != 0 || line.substr(dash_.size(), 2) != "--") {
            return false;
        }
        std::string_view rest = line.substr(dash_.size() + 2);
        skip_space(rest);
        return rest.empty() || rest == "\n" || rest == "\r\n";
    }

    // After "--boundary": "--" ends the form, else blanks and a line end start the next part.
    Err finish_delimiter(bool& more) {
        std::string line;
        bool ok = false;
        if (Err e = scan_.read_line(line, kMaxPartHeader, ok)) {
            return e;
        }
        std::string_view rest = line;
        // The rest of the closing line is ignored, and whatever follows it in the body is not
        // read.
        if (rest.substr(0, 2) == "--") {
            more = false;
            return std::nullopt;
        }
        skip_space(rest);
        if (rest == nl_) {
            more = true;
            return std::nullopt;
        }
        if (!ok || rest.empty()) {
            return std::string("unexpected EOF");
        }
        return "multipart: unexpected line after boundary: " + std::string(line);
    }

    Scanner scan_;
    std::string dash_;
    std::string nl_ = "\r\n";
};

}  // namespace

Err parse_media_type(std::string_view v, std::string& type, std::map<std::string, std::string>& params) {
    type.clear();
    params.clear();
    std::size_t semi = v.find(';');
    // Without a semicolon semi is npos and substr takes the whole value.
    std::string_view head = v.substr(0, semi);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) {
        head.remove_prefix(1);
    }
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) {
        head.remove_suffix(1);
    }
    std::string_view check = head;
    std::string_view first = consume_token(check);
    if (first.empty()) {
        return std::string("mime: no media type");
    }
    // A type without a slash is valid, which is what lets Content-Disposition values such as
    // "form-data" be parsed here as well.
    if (!check.empty()) {
        if (check.front() != '/') {
            return std::string("mime: expected slash after first token");
        }
        check.remove_prefix(1);
        if (consume_token(check).empty()) {
            return std::string("mime: expected token after slash");
        }
        if (!check.empty()) {
            return std::string("mime: unexpected content after media subtype");
        }
    }
    // Set before the parameters are read, so type is filled even when a parameter then fails;
    // callers have to check the returned error first.
    type = base::lower(head);
    // Keeps the semicolon, since each round of the loop expects one in front of its parameter.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    std::string value;
    for (;;) {
        skip_space(rest);
        if (rest.empty()) {
            return std::nullopt;
        }
        if (rest.front() != ';') {
            return std::string("mime: invalid media parameter");
        }
        rest.remove_prefix(1);
        skip_space(rest);
        // A trailing semicolon is accepted, as in "text/plain;".
        if (rest.empty()) {
            return std::nullopt;
        }
        std::string_view name = consume_token(rest);
        skip_space(rest);
        if (name.empty() || rest.empty() || rest.front() != '=') {
            return std::string("mime: invalid media parameter");
        }
        rest.remove_prefix(1);
        skip_space(rest);
        if (!consume_value(rest, value)) {
            return std::string("mime: invalid media parameter");
        }
        // Names are compared in lower case, so "Name" and "name" together are a duplicate. Values
        // keep their case.
        std::string key = base::lower(name);
        if (params.count(key) != 0) {
            return std::string("mime: duplicate parameter name");
        }
        params.emplace(std::move(key), value);
    }
}

Err parse_multipart(const Spool& body, std::string_view boundary, std::int64_t max_memory,
                    MultipartForm& out) {
    if (boundary.empty()) {
        return std::string("no multipart boundary param in Content-Type");
    }
    // Values get 10 MiB on top of max_memory: with 32 MiB for max_memory, all plain values
    // together may take 42 MiB, less the files kept in memory.
    std::int64_t max_value_bytes = max_memory + (std::int64_t{10} << 20);
    Parser parser(body, boundary);
    bool more = false;
    if (Err e = parser.start(more)) {
        return e;
    }
    std::string type;
    std::map<std::string, std::string> params;
    while (more) {
        Headers part_headers;
        if (Err e = parser.read_headers(part_headers)) {
            return e;
        }
        std::string name;
        std::string filename;
        // A missing header reads as "", which fails to parse, so the part stays unnamed. After a
        // failure params may be half filled, and it is not consulted.
        if (!parse_media_type(part_headers.get("Content-Disposition"), type, params) && type == "form-data") {
            if (auto it = params.find("name"); it != params.end()) {
                name = it->second;
            }
            // An empty filename counts as none, so such a part is stored as a plain value.
            if (auto it = params.find("filename"); it != params.end() && !it->second.empty()) {
                filename = base_name(it->second);
            }
        }
        if (name.empty()) {
            // The content of an unnamed part is thrown away but must still be read, as only
            // read_body finds the next delimiter and updates more.
            if (Err e = parser.read_body([](std::string_view) -> Err { return std::nullopt; }, more)) {
                return e;
            }
            continue;
        }
        if (filename.empty()) {
            std::string value;
            auto sink = [&](std::string_view chunk) -> Err {
                // Charged before the append, so a value over the budget is refused without being
                // stored. The budget is shared by all parts and not reset for each one.
                max_value_bytes -= static_cast<std::int64_t>(chunk.size());
                if (max_value_bytes < 0) {
                    return std::string("multipart: message too large");
                }
                value.append(chunk);
                return std::nullopt;
            };
            if (Err e = parser.read_body(sink, more)) {
                return e;
            }
            out.values.add(std::move(name), std::move(value));
            continue;
        }
        auto content =
            std::make_shared<Spool>(static_cast<std::size_t>(std::max<std::int64_t>(max_memory, 0)));
        auto sink = [&](std::string_view chunk) -> Err { return content->append(chunk); };
        if (Err e = parser.read_body(sink, more)) {
            return e;
        }
        // Only content still in memory is charged, and to both budgets; a file that left memory
        // costs neither.
        if (content->in_memory()) {
            max_memory -= static_cast<std::int64_t>(content->size());
            max_value_bytes -= static_cast<std::int64_t>(content->size());
        }
        FilePart part;
        part.filename = std::move(filename);
        part.headers = std::move(part_headers);
        // Has to be read before content is moved from on the next line.
        part.size = content->size();
        part.content = std::move(content);
        // Several files under one name are kept in body order.
        out.files[name].push_back(std::move(part));
    }
    return std::nullopt;
}

}  // namespace web
