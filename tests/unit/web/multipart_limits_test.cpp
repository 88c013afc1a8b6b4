// The bounds of a multipart form: each is hit at the part that passes it, while the rest of the body is
// still unread, and a form just within them parses whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/multipart.h"
#include "web/spool.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

// One text part with the boundary "b". extra_header has to bring its own line end, since the blank
// line follows it directly. The closing "--b--" is left to the caller, so parts can be joined.
std::string Part(const std::string& name, const std::string& value, const std::string& extra_header = "") {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + extra_header + "\r\n" +
           value + "\r\n";
}

std::string Parts(std::size_t n, const std::string& extra_header = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += Part("f", "", extra_header);
    }
    return out;
}

// A header line that makes a part's header block, with its Content-Disposition and the blank line, `size`
// bytes long.
std::string HeaderFilling(std::size_t size) {
    // The bytes of the block without any filler, blank line included. size must be at least this
    // large, or the unsigned subtraction below wraps round. The sum fits parts whose name is one
    // letter long, like the "f" used here.
    const std::size_t fixed =
        std::string("Content-Disposition: form-data; name=\"f\"\r\nX-Fill: \r\n\r\n").size();
    return "X-Fill: " + std::string(size - fixed, 'h') + "\r\n";
}

// A part whose body never ends: a parser that goes on past a bound fails on it with "unexpected EOF".
const std::string kUnfinished = "--b\r\nContent-Disposition: form-data; name=\"tail\"\r\n\r\nno end";

// What a parse gives: an error with both counts at 0, or no error and the counts. The defaults let
// a failing case in the table name its error alone.
struct Parsed {
    std::string error;
    std::size_t values = 0;
    std::size_t files = 0;
};

Parsed Parse(const std::string& body) {
    // The bound lies one byte above the body's size, so the body stays in memory and the parser's
    // own limits are what is tested.
    web::Spool spool(body.size() + 1);
    EXPECT_TRUE(spool.append(body));
    auto form = web::parse_multipart(spool, "b", 1024);
    if (!form) {
        return {form.error(), 0, 0};
    }
    std::size_t files = 0;
    // Files are grouped by field name, so the groups' sizes are added up. For values, size()
    // already counts values and not names, as the case with many parts named "f" needs.
    for (const auto& [name, parts] : form->files) {
        files += parts.size();
    }
    return {"", form->values.size(), files};
}

TEST(MultipartLimits, EachBoundIsHitAtThePartThatPassesIt) {
    // 12 MiB of file content is more than the text values may take together, so the last case
    // would fail if file content counted towards that bound.
    const std::string file =
        "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n\r\n" +
        std::string(12 * kMiB, 'f') + "\r\n";
    struct Case {
        std::string name;
        std::string body;
        Parsed want;
    };
    // Most limits come as a pair, one case just within and one just past. Where a body goes on
    // into an unfinished part, the limit's own error shows that the parser stopped first;
    // otherwise it would report the unexpected end. The message bound counts headers and names
    // besides values: two values of 5 MiB pass when 200 bytes are taken off, and parts with large
    // headers reach it with empty values.
    const std::vector<Case> cases = {
        {"as many parts as allowed",
         Parts(web::kMaxMultipartParts) + "--b--\r\n",
         {"", web::kMaxMultipartParts, 0}},
        {"one part more", Parts(web::kMaxMultipartParts + 1) + "--b--\r\n", {"multipart: too many parts"}},
        {"one part more, then an unfinished one",
         Parts(web::kMaxMultipartParts) + kUnfinished,
         {"multipart: too many parts"}},
        {"parts without a name count too",
         std::string("--b\r\n\r\n\r\n") +
             [] {
                 // These kMaxMultipartParts parts have no headers and no content. With the one in
                 // front of them they are one too many, although none of them gives a value.
                 std::string nameless;
                 for (std::size_t i = 0; i < web::kMaxMultipartParts; ++i) {
                     nameless += "--b\r\n\r\n\r\n";
                 }
                 return nameless;
             }() +
             kUnfinished,
         {"multipart: too many parts"}},
        {"a header block as large as allowed",
         Part("f", "x", HeaderFilling(web::kMaxPartHeaderBytes)) + "--b--\r\n",
         {"", 1, 0}},
        {"a header block one byte larger, unfinished",
         "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n" +
             HeaderFilling(web::kMaxPartHeaderBytes + 1) + std::string(4 * kMiB, 'h'),
         {"multipart: part header too large"}},
        {"a header line without end",
         "--b\r\nX-Fill: " + std::string(4 * kMiB, 'h'),
         {"multipart: part header too large"}},
        {"header blocks add up",
         Parts(web::kMaxMultipartParts, HeaderFilling(web::kMaxPartHeaderBytes - 200)) + kUnfinished,
         {"multipart: message too large"}},
        {"text values as large as allowed, less their names and headers",
         Part("f", std::string(5 * kMiB, 'v')) + Part("g", std::string(5 * kMiB - 200, 'v')) + "--b--\r\n",
         {"", 2, 0}},
        {"text values past the bound, then an unfinished part",
         Part("f", std::string(5 * kMiB, 'v')) + Part("g", std::string(5 * kMiB, 'v')) + kUnfinished,
         {"multipart: message too large"}},
        {"one huge text value without end",
         "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(16 * kMiB, 'v'),
         {"multipart: message too large"}},
        {"file content is not held: it goes to its file",
         file + Part("f", std::string(9 * kMiB, 'v')) + "--b--\r\n",
         {"", 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed got = Parse(c.body);
        EXPECT_EQ(got.error, c.want.error);
        EXPECT_EQ(got.values, c.want.values);
        EXPECT_EQ(got.files, c.want.files);
    }
}

}  // namespace
