/*
 * Turns a spooled multipart/form-data body into text values and file parts, and splits header
 * values such as Content-Disposition into a type and parameters. parse_multipart drives a Parser,
 * which pulls bytes through a Scanner's sliding buffer, so content passes through in pieces
 * instead of being loaded whole. The Parser's calls have a fixed order: start once, then
 * read_headers and read_body for a part, for as long as start or the latest read_body answered
 * true. Two budgets run across the parts: held for headers, names and text, max_memory for file
 * content.
 */
#include "web/multipart.h"

#include <algorithm>

#include "base/ascii.h"

namespace web {

namespace {

constexpr std::size_t kChunk = 64 << 10;

// Cuts the longest run of token characters off the front of s. An empty result leaves s as it was,
// and callers turn that into a syntax error. The token is a view into the same characters, so it
// lives only as long as they do.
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
    // The caller reuses one string for all parameters, so the previous value has to go first.
    out.clear();
    if (s.empty()) {
        return false;
    }
    if (s.front() != '"') {
        std::string_view token = consume_token(s);
        out.assign(token);
        return !token.empty();
    }
    // Starts behind the opening quote. Success moves s past the closing quote; failure leaves s
    // alone, and out may then hold part of a value.
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        // A backslash escapes only a following tspecial and is otherwise kept: \" gives a plain
        // quote, while an unescaped C:\temp\a.txt keeps its backslashes.
        if (c == '\\' && i + 1 < s.size() && base::is_mime_tspecial(s[i + 1])) {
            out.push_back(s[i + 1]);
            ++i;
        } else if (c == '\r' || c == '\n') {
            return false;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// The final element of a client's file name, like a base name on a slash-separated path.
std::string base_name(std::string_view name) {
    // Trailing slashes go first, so "a/b/" gives "b". The size check stops at one character, which
    // leaves "///" as "/".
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
    // Only an empty input gets here empty, because no trailing slash is left for rfind to find.
    return name.empty() ? std::string(".") : std::string(name);
}

// Buffered reading over the body with a search for the part delimiter.
class Scanner {
  public:
    explicit Scanner(const Spool& body) : reader_(body) {}

    // Ensures at least n bytes are buffered unless the body ends first; returns the buffered count.
    Result<std::size_t> fill(std::size_t n) {
        // Invalidates views taken earlier, since the buffer may shift or reallocate. Offsets
        // counted from the start of view() stay right, because pos_ moves together with the data.
        while (buf_.size() - pos_ < n && !eof_) {
            // Consumed bytes are dropped only once they make up half of the buffer, which keeps
            // the cost of moving the remainder in proportion to what was read. With 65536 bytes
            // buffered and pos_ at 40000, the last 25536 move to the front.
            if (pos_ > 0 && pos_ >= buf_.size() / 2) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            std::size_t old = buf_.size();
            buf_.resize(old + kChunk);
            auto got = reader_.read(buf_.data() + old, kChunk);
            if (!got) {
                // Cuts off the tail that was added for this read; otherwise view() would show its
                // zero bytes as body content.
                buf_.resize(old);
                return base::Fail(std::move(got.error()));
            }
            buf_.resize(old + *got);
            if (*got == 0) {
                eof_ = true;
            }
        }
        return buf_.size() - pos_;
    }

    std::string_view view() const { return std::string_view(buf_).substr(pos_); }
    // Bytes may still be buffered when this is true, so search view() before taking it as the end
    // of the input.
    bool at_end() const { return eof_; }
    // n must not exceed view().size(): with pos_ past the end, view() would throw and the
    // subtraction in fill would wrap.
    void consume(std::size_t n) { pos_ += n; }

    // Reads one line including its "\n" (or up to the end of the body) into line, a buffer the caller
    // reuses. False at the end of the body or when the line exceeds max.
    Result<bool> read_line(std::string& line, std::size_t max) {
        line.clear();
        for (;;) {
            std::string_view v = view();
            std::size_t nl = v.find('\n');
            if (nl != std::string_view::npos) {
                line.append(v.substr(0, nl + 1));
                consume(nl + 1);
                // The newline counts toward max. On false, callers tell the two causes apart by
                // size: a line that is too long is larger than max, while the end of the body
                // leaves it empty.
                return line.size() <= max;
            }
            line.append(v);
            consume(v.size());
            // Checked after each buffered piece, so a line without a newline can outgrow max by no
            // more than the bytes that were buffered.
            if (line.size() > max) {
                return false;
            }
            auto have = fill(1);
            if (!have) {
                return base::Fail(std::move(have.error()));
            }
            // An unterminated last line still counts as a line; the call after it answers false.
            if (*have == 0) {
                return !line.empty();
            }
        }
    }

    // Consumes input up to and including the next "\n".
    Result<void> skip_line() {
        for (;;) {
            std::string_view v = view();
            std::size_t nl = v.find('\n');
            if (nl != std::string_view::npos) {
                consume(nl + 1);
                return {};
            }
            consume(v.size());
            auto have = fill(1);
            if (!have) {
                return base::Fail(std::move(have.error()));
            }
            if (*have == 0) {
                return {};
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
    Result<bool> start() {
        std::string line;
        for (;;) {
            // A boundary line is short; longer preamble lines are skipped without being kept.
            const std::size_t max = dash_.size() + 1024;
            auto ok = scan_.read_line(line, max);
            if (!ok) {
                return base::Fail(std::move(ok.error()));
            }
            if (!*ok && line.size() > max) {
                if (auto skipped = scan_.skip_line(); !skipped) {
                    return base::Fail(std::move(skipped.error()));
                }
                continue;
            }
            if (!*ok) {
                return base::Fail(std::string("multipart: NextPart: EOF"));
            }
            // Tested before the opening form, since both begin with the same characters. A body
            // that is just "--boundary--" is a form without parts, whereas one that ends with no
            // boundary line at all is the EOF error above.
            if (is_final(line)) {
                return false;
            }
            if (line.compare(0, dash_.size(), dash_) == 0) {
                std::string_view rest = std::string_view(line).substr(dash_.size());
                skip_space(rest);
                // The first boundary line settles the line ending for the whole body: after a bare
                // "\n", read_body searches for "\n--boundary" instead of "\r\n--boundary".
                if (rest == "\n") {
                    nl_ = "\n";
                }
                // Other text behind the boundary makes the line preamble and the search goes on.
                // With boundary "XY", the line "--XYZ\r\n" leaves "Z\r\n" and is passed over.
                if (rest == nl_) {
                    return true;
                }
            }
        }
    }

    // The part's header block, at most kMaxPartHeaderBytes; its bytes are taken from held, the form's budget,
    // line by line, so an oversized block fails before it is kept.
    Result<Headers> read_headers(std::int64_t& held) {
        Headers headers;
        std::string line;
        std::string name;
        std::string value;
        std::size_t total = 0;
        // A header is added only when the next one starts or the block ends, because a
        // continuation line may still extend its value.
        auto flush = [&]() {
            if (!name.empty()) {
                headers.add(name, value);
            }
            name.clear();
            value.clear();
        };
        for (;;) {
            // The subtraction can't wrap: each accepted line fits into what was left, so total
            // stays within the bound. With 16000 of the 16384 bytes used, the next line may have
            // 384, including its newline.
            auto ok = scan_.read_line(line, kMaxPartHeaderBytes - total);
            if (!ok) {
                return base::Fail(std::move(ok.error()));
            }
            if (!*ok) {
                return base::Fail(std::string(line.size() > kMaxPartHeaderBytes - total
                                                  ? "multipart: part header too large"
                                                  : "multipart: NextPart: EOF"));
            }
            total += line.size();
            // Charged for good, even when the part is dropped later for want of a name, so the
            // headers of many small parts add up against one budget.
            held -= static_cast<std::int64_t>(line.size());
            if (held < 0) {
                return base::Fail(std::string("multipart: message too large"));
            }
            std::string_view l = line;
            if (!l.empty() && l.back() == '\n') {
                l.remove_suffix(1);
            }
            if (!l.empty() && l.back() == '\r') {
                l.remove_suffix(1);
            }
            // The blank line is the only successful way out. It is already consumed, so the
            // scanner now stands on the first byte of content.
            if (l.empty()) {
                flush();
                return headers;
            }
            if (l.front() == ' ' || l.front() == '\t') {
                // name is empty only before the first header, where there is nothing to continue.
                if (name.empty()) {
                    return base::Fail("malformed MIME header initial line: " + std::string(l));
                }
                skip_space(l);
                // Folded lines are joined by one space, whatever the indentation: "a: x" followed
                // by a line "\t\ty" gives the value "x y".
                value += ' ';
                value.append(l);
                continue;
            }
            flush();
            std::size_t colon = l.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                return base::Fail("malformed MIME header line: " + std::string(l));
            }
            std::string_view key = l.substr(0, colon);
            // This also refuses a blank before the colon, as in "Name : v", because a space is no
            // token character.
            for (char c : key) {
                if (!base::is_mime_token_char(c)) {
                    return base::Fail("malformed MIME header line: " + std::string(l));
                }
            }
            std::string_view v = l.substr(colon + 1);
            skip_space(v);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
                v.remove_suffix(1);
            }
            // These must be copies: key and v point into line, which the next read_line
            // overwrites.
            name.assign(key);
            value.assign(v);
        }
    }

    // Streams the part's content to sink(chunk) -> Result<void>, then reads the delimiter line; true when
    // another part follows.
    template <typename Sink>
    Result<bool> read_body(Sink&& sink) {
        // The line break before "--boundary" belongs to the delimiter, so it never reaches the
        // sink as content.
        const std::string delim = nl_ + dash_;
        for (;;) {
            if (auto have = scan_.fill(delim.size() + 2); !have) {
                return base::Fail(std::move(have.error()));
            }
            std::string_view v = scan_.view();
            std::size_t at = v.find(delim);
            if (at == std::string_view::npos) {
                if (scan_.at_end()) {
                    return base::Fail(std::string("unexpected EOF"));
                }
                // Keep a tail that may be the start of the delimiter.
                std::size_t keep = std::min(v.size(), delim.size() - 1);
                // With boundary "XY" the delimiter "\r\n--XY" has 6 bytes, so 5 stay behind: of
                // 100 buffered bytes without a match, 95 go to the sink. Handing over all of them
                // could split a delimiter that the next read completes.
                std::size_t safe = v.size() - keep;
                if (safe > 0) {
                    if (auto taken = sink(v.substr(0, safe)); !taken) {
                        return base::Fail(std::move(taken.error()));
                    }
                    // Comes after the sink call, and a sink must copy what it wants to keep,
                    // because the chunk points into the scanner's buffer.
                    scan_.consume(safe);
                }
                if (auto have = scan_.fill(keep + 1); !have) {
                    return base::Fail(std::move(have.error()));
                }
                continue;
            }
            // What follows the delimiter decides whether it is one.
            const std::size_t after = at + delim.size();
            // Two more bytes are needed to recognise the closing "--". The fill may move the
            // buffer, so v is taken afresh, while at and after remain valid as offsets.
            if (auto have = scan_.fill(after + 2); !have) {
                return base::Fail(std::move(have.error()));
            }
            v = scan_.view();
            if (v.size() <= after) {
                return base::Fail(std::string("unexpected EOF"));
            }
            std::string_view rest = v.substr(after);
            const char next = rest.front();
            const bool real =
                rest.substr(0, 2) == "--" || next == ' ' || next == '\t' || next == '\r' || next == '\n';
            // A longer word that merely begins with the boundary is content. For boundary "XY" and
            // content "\r\n--XYZ", only the "\r" is passed on and the search resumes one byte
            // later, so a real delimiter further along is still found. A single "-" as the body's
            // last byte may be half of "--" and is reported as truncation instead.
            if (!real && !(next == '-' && rest.size() == 1)) {
                if (auto taken = sink(v.substr(0, at + 1)); !taken) {
                    return base::Fail(std::move(taken.error()));
                }
                scan_.consume(at + 1);
                continue;
            }
            if (!real) {
                return base::Fail(std::string("unexpected EOF"));
            }
            // With at 0 the sink gets an empty chunk, and the part simply has empty content.
            if (auto taken = sink(v.substr(0, at)); !taken) {
                return base::Fail(std::move(taken.error()));
            }
            scan_.consume(after);
            return finish_delimiter();
        }
    }

  private:
    bool is_final(std::string_view line) const {
        // The compare has to come first: it fails for a line shorter than dash_, for which substr
        // would throw.
        if (line.compare(0, dash_.size(), dash_) != 0 || line.substr(dash_.size(), 2) != "--") {
            return false;
        }
        std::string_view rest = line.substr(dash_.size() + 2);
        skip_space(rest);
        return rest.empty() || rest == "\n" || rest == "\r\n";
    }

    // After "--boundary": "--" ends the form (false), else blanks and a line end start the next part (true).
    Result<bool> finish_delimiter() {
        std::string line;
        auto ok = scan_.read_line(line, kMaxPartHeaderBytes);
        if (!ok) {
            return base::Fail(std::move(ok.error()));
        }
        std::string_view rest = line;
        // Text after the closing "--" is not examined, and the epilogue is ignored.
        if (rest.substr(0, 2) == "--") {
            return false;
        }
        skip_space(rest);
        // The line must end the way the first boundary line did; a bare "\n" in a form that opened
        // with "\r\n" falls through to the errors below.
        if (rest == nl_) {
            return true;
        }
        if (!*ok || rest.empty()) {
            return base::Fail(std::string("unexpected EOF"));
        }
        return base::Fail("multipart: unexpected line after boundary: " + std::string(line));
    }

    Scanner scan_;
    std::string dash_;
    // Assumed until start sees a first boundary line that ends in a bare "\n".
    std::string nl_ = "\r\n";
};

}  // namespace

// Checks the part before the first ";" and then walks the parameters. The slash is optional
// because Content-Disposition values such as "form-data" come through here as well as media types.
// One bad parameter fails the whole value, so callers never get a partial result.
Result<MediaType> parse_media_type(std::string_view v) {
    std::size_t semi = v.find(';');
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
        return base::Fail(std::string("mime: no media type"));
    }
    if (!check.empty()) {
        if (check.front() != '/') {
            return base::Fail(std::string("mime: expected slash after first token"));
        }
        check.remove_prefix(1);
        if (consume_token(check).empty()) {
            return base::Fail(std::string("mime: expected token after slash"));
        }
        if (!check.empty()) {
            return base::Fail(std::string("mime: unexpected content after media subtype"));
        }
    }
    MediaType media{base::lower(head), {}};
    // Begins at the ";" itself, so each turn of the loop starts at a separator or at the end.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    std::string value;
    for (;;) {
        skip_space(rest);
        if (rest.empty()) {
            return media;
        }
        if (rest.front() != ';') {
            return base::Fail(std::string("mime: invalid media parameter"));
        }
        rest.remove_prefix(1);
        skip_space(rest);
        // A closing ";" with nothing behind it is accepted, as in "form-data;".
        if (rest.empty()) {
            return media;
        }
        std::string_view name = consume_token(rest);
        skip_space(rest);
        if (name.empty() || rest.empty() || rest.front() != '=') {
            return base::Fail(std::string("mime: invalid media parameter"));
        }
        rest.remove_prefix(1);
        skip_space(rest);
        if (!consume_value(rest, value)) {
            return base::Fail(std::string("mime: invalid media parameter"));
        }
        std::string key = base::lower(name);
        // Names are compared in lower case, so "Name" and "name" in one value collide, even when
        // their values agree.
        if (media.params.count(key) != 0) {
            return base::Fail(std::string("mime: duplicate parameter name"));
        }
        media.params.emplace(std::move(key), value);
    }
}

Result<MultipartForm> parse_multipart(const Spool& body, std::string_view boundary, std::int64_t max_memory) {
    if (boundary.empty()) {
        return base::Fail(std::string("no multipart boundary param in Content-Type"));
    }
    // Header blocks, field names and text values: everything the form keeps but file content.
    std::int64_t held = kMaxMultipartHeldBytes;
    std::size_t parts = 0;
    Parser parser(body, boundary);
    auto more = parser.start();
    if (!more) {
        return base::Fail(std::move(more.error()));
    }
    MultipartForm out;
    while (*more) {
        // Nameless parts count too. The 1000th part is accepted and the 1001st fails before its
        // headers are read.
        if (++parts > kMaxMultipartParts) {
            return base::Fail(std::string("multipart: too many parts"));
        }
        auto part_headers = parser.read_headers(held);
        if (!part_headers) {
            return base::Fail(std::move(part_headers.error()));
        }
        std::string name;
        std::string filename;
        // A disposition that doesn't parse or has another type is no error: name stays empty and
        // the part is skipped below.
        if (auto disposition = parse_media_type(part_headers->get("Content-Disposition"));
            disposition && disposition->type == "form-data") {
            const auto& params = disposition->params;
            if (auto it = params.find("name"); it != params.end()) {
                name = it->second;
            }
            // An empty filename is treated like a missing one, so such a part ends up among the
            // text values.
            if (auto it = params.find("filename"); it != params.end() && !it->second.empty()) {
                filename = base_name(it->second);
            }
        }
        if (name.empty()) {
            // The content must be read even though it is thrown away, or the next read_headers
            // would start in the middle of it. It is not charged to held.
            more = parser.read_body([](std::string_view) -> Result<void> { return {}; });
            if (!more) {
                return base::Fail(std::move(more.error()));
            }
            continue;
        }
        held -= static_cast<std::int64_t>(name.size());
        if (held < 0) {
            return base::Fail(std::string("multipart: message too large"));
        }
        if (filename.empty()) {
            std::string value;
            auto sink = [&](std::string_view chunk) -> Result<void> {
                // Charged before the append, so a value over the budget is refused before it
                // grows.
                held -= static_cast<std::int64_t>(chunk.size());
                if (held < 0) {
                    return base::Fail(std::string("multipart: message too large"));
                }
                value.append(chunk);
                return {};
            };
            more = parser.read_body(sink);
            if (!more) {
                return base::Fail(std::move(more.error()));
            }
            out.values.add(std::move(name), std::move(value));
            continue;
        }
        // Each file gets what earlier ones left. With max_memory 100 and a first file of 60 bytes
        // kept in memory, the second spool is created with 40. The clamp keeps a negative budget
        // from turning into a huge size_t.
        auto content =
            std::make_shared<Spool>(static_cast<std::size_t>(std::max<std::int64_t>(max_memory, 0)));
        more = parser.read_body([&](std::string_view chunk) { return content->append(chunk); });
        if (!more) {
            return base::Fail(std::move(more.error()));
        }
        // A file that went to disk leaves the budget untouched for those after it.
        if (content->in_memory()) {
            max_memory -= static_cast<std::int64_t>(content->size());
        }
        FilePart part;
        part.filename = std::move(filename);
        part.headers = std::move(*part_headers);
        // Has to be read before content is moved away.
        part.size = content->size();
        part.content = std::move(content);
        out.files[name].push_back(std::move(part));
    }
    return out;
}

}  // namespace web
