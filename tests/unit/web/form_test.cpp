/*
 * Checks how a request turns its query and body into form values, files and errors. Handlers write
 * the parsed form, or a few lookups, as plain text, and testweb::Serve runs them in this process,
 * so one string comparison covers the error, the values and their order. The dump helpers parse
 * before they read the form and go on after an error, so values kept from a broken body show as
 * well. parse_query and parse_media_type are also called directly, and the last test talks to a
 * real server over one connection.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "testweb/inprocess.h"
#include "web/multipart.h"
#include "web/request.h"

namespace {

// The failure's text, "" for a success.
template <class T>
std::string error_of(const web::Result<T>& result) {
    // error() is read on the failure side alone; a success is turned into the empty text, which
    // the tables use for "no error".
    return result ? std::string() : result.error();
}

// Writes the parse error and every form value as "name=v1,v2" lines.
void dump_form(web::ResponseWriter& w, web::Request& r) {
    // A failed parse does not end the dump: its error goes on the first line and the pairs that
    // did parse follow. The parse has to come before form() is read in the loop below.
    std::string out = "err=" + error_of(r.parse_form()) + "\n";
    // The expected texts list names in sorted order, with the empty name first, so they depend on
    // map() iterating that way. Values under one name keep the order the parser gave them.
    for (const auto& [name, values] : r.form().map()) {
        out += name + "=";
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The brackets settle the choice between the two C strings first; adding values[i]
            // then gives a std::string. The values 1, 2 and 3 become "1,2,3", with no comma before
            // the first.
            out += (i ? "," : "") + values[i];
        }
        out += "\n";
    }
    w.write(out);
}

// One request and the complete dump expected for it, error line included.
struct FormCase {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    std::string want;
};

// The rules held here: body values come before query values of the same name; a pair with a bad
// escape or a semicolon is dropped and reported while good pairs stay; the body counts for POST,
// PUT and PATCH but not for GET or DELETE. Another media type, or none, leaves the body out
// without an error, while a Content-Type that cannot be parsed is an error that still keeps the
// query.
TEST(Forms, UrlEncodedBodiesAndQueries) {
    const web::Handler handler(dump_form);
    const std::string urlenc = "application/x-www-form-urlencoded";
    // In "a+b=c+d&e=%41%62&&=empty&novalue" the plus signs become spaces, %41%62 becomes Ab, the
    // empty piece between the two ampersands is skipped, "=empty" is stored under the empty name
    // and "novalue" gets an empty value. When query and body both fail, one error is reported, not
    // two.
    const std::vector<FormCase> cases = {
        {"POST", "/", urlenc, "a=1&b=2", "err=\na=1\nb=2\n"},
        {"POST", "/?a=query&c=3", urlenc, "a=body", "err=\na=body,query\nc=3\n"},
        {"POST", "/", urlenc, "a=%zz&b=2", "err=invalid URL escape \"%zz\"\nb=2\n"},
        {"POST", "/", urlenc, "a=%2", "err=invalid URL escape \"%2\"\n"},
        {"POST", "/", urlenc, "%g1=x&ok=1", "err=invalid URL escape \"%g1\"\nok=1\n"},
        {"POST", "/", urlenc, "a=1;b=2&c=3", "err=invalid semicolon separator in query\nc=3\n"},
        {"GET", "/?a=1;b=2&c=3", "", "", "err=invalid semicolon separator in query\nc=3\n"},
        {"GET", "/?x=%zz&y=1", "", "", "err=invalid URL escape \"%zz\"\ny=1\n"},
        {"POST", "/?q=%zz", urlenc, "a=%zz", "err=invalid URL escape \"%zz\"\n"},
        {"POST", "/", urlenc, "a+b=c+d&e=%41%62&&=empty&novalue", "err=\n=empty\na b=c d\ne=Ab\nnovalue=\n"},
        {"POST", "/", urlenc + "; charset=UTF-8", "a=1", "err=\na=1\n"},
        {"PUT", "/", urlenc, "a=put", "err=\na=put\n"},
        {"PATCH", "/", urlenc, "a=patch", "err=\na=patch\n"},
        {"DELETE", "/?d=1", urlenc, "a=ignored", "err=\nd=1\n"},
        {"GET", "/?g=1", urlenc, "a=ignored", "err=\ng=1\n"},
        {"POST", "/?q=1", "text/plain", "a=1", "err=\nq=1\n"},
        {"POST", "/?q=1", "", "a=1", "err=\nq=1\n"},
        {"POST", "/?q=1", "/", "a=1", "err=mime: no media type\nq=1\n"},
        {"POST", "/", urlenc, "a=1&a=2&a=3", "err=\na=1,2,3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        testhttp::HeaderList headers;
        // An empty content_type in the table means that no such header is sent, which differs from
        // a header with an empty value.
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto res = testweb::Serve(handler, c.method, c.target, headers, c.body);
        // If the exchange itself failed, the body says nothing about the form, so the test stops
        // here.
        ASSERT_EQ(res.error, "");
        EXPECT_EQ(res.body, c.want);
    }
}

// The limit refuses the body as a whole: no part of the value "a" reaches the form, while the
// query is still parsed.
TEST(Forms, OverLongBodyIsAnErrorAndKeepsTheQuery) {
    const web::Handler handler(dump_form);
    // "a=" is 2 bytes and the filler 10485759, so the body is 10485761 bytes, one more than 10
    // MiB. Removing one byte further down brings it to the limit exactly.
    std::string body = "a=" + std::string((10 << 20) - 1, 'x');
    auto res = testweb::Serve(handler, "POST", "/?q=1",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    EXPECT_EQ(res.body, "err=http: POST too large\nq=1\n");
    // Exactly 10 MiB is still accepted.
    body.pop_back();
    auto fits =
        testweb::Serve(handler, "POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    EXPECT_EQ(fits.body.substr(0, 7), "err=\na=");
    // The dump is "err=\n" with 5 bytes, then the body unchanged, since "a=xxx" has nothing to
    // decode, then one line end. The size shows that no byte was cut off.
    EXPECT_EQ(fits.body.size(), 5 + body.size() + 1);
}

TEST(Forms, FormValueTakesTheFirstBodyValueThenTheQuery) {
    // The handler does not call parse_form: form_value has to parse on its own when it is first
    // asked. A missing name gives an empty text, seen as nothing between two bars.
    const web::Handler handler([](web::ResponseWriter& w, web::Request& r) {
        w.write(r.form_value("a") + "|" + r.form_value("q") + "|" + r.form_value("missing") + "|");
    });
    auto post = testweb::Serve(handler, "POST", "/?a=query&q=9&q=8",
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=first&a=second");
    // "a" is in both places and the first body value wins over the second and over the query. "q"
    // is in the query alone, so its first value, 9, is taken.
    EXPECT_EQ(post.body, "first|9||");
    auto get = testweb::Serve(handler, "GET", "/?a=3&a=4");
    EXPECT_EQ(get.body, "3|||");
    // A broken pair does not hide the good ones.
    auto bad = testweb::Serve(handler, "POST", "/?q=%zz&q=7",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%&a=ok");
    // The pairs "q=%zz" and "a=%" are dropped, so the next pair of the same name becomes the first
    // value. form_value itself gives no sign of the parse error.
    EXPECT_EQ(bad.body, "ok|7||");
}

// A body spooled to its file parses, block by block, exactly as the same text in memory; the field limit
// holds for both.
TEST(Forms, SpooledBodiesParseAsInMemoryAndFieldsAreLimited) {
    // A 100 KiB value makes pairs that a block-wise reader may have to join from several blocks;
    // the same text parsed in memory gives the expected result.
    std::string long_value(100 << 10, 'v');
    std::string many;
    // Numbered values f=0 to f=10000 make 10001 pairs, so the last value kept tells where the
    // parser stopped. The ampersand at the end adds an empty piece, which is not a pair.
    for (int i = 0; i < 10001; ++i) {
        many += "f=" + std::to_string(i) + "&";
    }
    const std::vector<std::string> texts = {
        "a=1&b=2", "a=1&&b=%zz&c=" + long_value + "&d=4;5&e", "x=" + long_value, "&&&", many,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        web::Values whole;
        auto whole_parsed = web::parse_query(text, whole);
        // A memory bound of 0 sends even the 7 bytes of "a=1&b=2" to the file. The check of
        // in_memory() below keeps the test from comparing memory with memory unnoticed.
        web::Spool spooled(0);
        ASSERT_TRUE(spooled.append(text));
        ASSERT_FALSE(spooled.in_memory());
        web::Values streamed;
        auto streamed_parsed = web::parse_query(spooled, streamed);
        // Failing texts are compared too. The second text has both a bad escape and a semicolon,
        // so the two parsers must report the same one of them and keep the same pairs around them.
        EXPECT_EQ(streamed_parsed.ok(), whole_parsed.ok());
        EXPECT_EQ(error_of(streamed_parsed), error_of(whole_parsed));
        EXPECT_EQ(streamed.map(), whole.map());
    }
    web::Values limited;
    auto limited_parsed = web::parse_query(many, limited);
    ASSERT_FALSE(limited_parsed);
    EXPECT_EQ(limited_parsed.error(), "http: too many form fields");
    // All pairs share the name "f", so size() counts values, not names. The values 0 to 9999 are
    // kept, and the pair "f=10000" is the one that is refused.
    EXPECT_EQ(limited.size(), web::kMaxFormFields);
    EXPECT_EQ(limited.all("f").back(), "9999");
}

// Reports a multipart parse: its error, the values, and each file's name, size, place and content.
void dump_multipart(web::ResponseWriter& w, web::Request& r) {
    // The 1024 is the memory bound for file content: in the tests below a file of 10 bytes stays
    // in memory and one of 5000 goes to disk.
    std::string out = "err=" + error_of(r.parse_multipart_form(1024)) + "\n";
    for (const auto& [name, values] : r.form().map()) {
        for (const auto& v : values) {
            out += "value " + name + "=" + v + "\n";
        }
    }
    // The pointer can be null, so the dump may end with the error and the plain form values.
    if (const auto* form = r.multipart_form()) {
        for (const auto& [name, files] : form->files) {
            for (const auto& f : files) {
                // The content is written as its hash, which keeps binary bytes out of the expected
                // text. A read error is put directly in front of the hash, so it breaks the
                // comparison instead of passing as an empty file.
                auto content = f.read_all();
                out += "file " + name + " " + f.filename + " " + std::to_string(f.size) + " " +
                       (f.content->in_memory() ? "memory" : "disk") + " " +
                       std::string(f.headers.get("Content-Type")) + " " + error_of(content) +
                       std::to_string(std::hash<std::string>{}(content.value_or(""))) + "\n";
            }
        }
    }
    w.write(out);
}

// Must hash exactly as dump_multipart does. std::hash promises equal results for equal strings
// just within one run of a program, which is enough because handler and test share the process.
std::string hash_of(const std::string& s) {
    return std::to_string(std::hash<std::string>{}(s));
}

TEST(Multipart, TextFieldsAndFilesInMemoryAndOnDisk) {
    const web::Handler handler(dump_multipart);
    const std::string small = "tiny image";
    std::string large(5000, '\0');
    // The content repeats CR, LF, dash, a, b. Each start of a delimiter breaks off after one dash,
    // so the search has to resume again and again, yet the real "\r\n--XyZ" does not occur in it.
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Bytes that look like line ends and dashes, to test the delimiter search.
        large[i] = "\r\n-ab"[i % 5];
    }
    // Parts are given as name, content, file name and content type; an empty file name makes a
    // text field. The fields named "content" stand apart from each other so that their order is
    // tested across other parts.
    std::string body = testhttp::multipart_body("XyZ", {{"content", "hello\r\nworld", "", ""},
                                                        {"image", small, "../../dir/pic.PNG", "image/png"},
                                                        {"big", large, "big.bin", "application/octet-stream"},
                                                        {"content", "second", "", ""},
                                                        {"empty", "", "", ""}});
    auto res = testweb::Serve(handler, "POST", "/?content=query",
                              {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
    // Text values keep their inner line ends, and body values precede the query's. Files are
    // listed by name, so "big" comes before "image" although it was sent later. Of
    // "../../dir/pic.PNG" just the last path element is kept.
    EXPECT_EQ(res.body,
              "err=\n"
              "value content=hello\r\nworld\n"
              "value content=second\n"
              "value content=query\n"
              "value empty=\n"
              "file big big.bin 5000 disk application/octet-stream " +
                  hash_of(large) +
                  "\n"
                  "file image pic.PNG 10 memory image/png " +
                  hash_of(small) + "\n");
}

TEST(Multipart, FormLookupAndMissingFile) {
    // Neither call is preceded by an explicit parse: form_file triggers it, and form_value then
    // reads the same parsed request.
    const web::Handler handler([](web::ResponseWriter& w, web::Request& r) {
        auto file = r.form_file("image");
        w.write(r.form_value("content") + "|" + (file ? "found " + (*file)->filename : file.error()));
    });
    // An empty file input sends a part with an empty file name: a value, not a file.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nfrom body\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--b--\r\n";
    auto res = testweb::Serve(handler, "POST", "/?content=from+query",
                              {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
    // The query's "from query" loses to the body. The image part has an empty file name, so the
    // file lookup fails although a part of that name was sent.
    EXPECT_EQ(res.body, "from body|http: no such file");
    auto with_file =
        testweb::Serve(handler, "POST", "/", {{"Content-Type", "multipart/form-data; boundary=b"}},
                       testhttp::multipart_body("b", {{"image", "x", "a.gif", "image/gif"}}));
    EXPECT_EQ(with_file.body, "|found a.gif");
}

// Covers three stages of failure: a Content-Type that is not multipart or lacks a boundary, a body
// that ends too early, and a part header without a colon. An empty body ends before the first part
// and is told apart from a part that breaks off in its content.
TEST(Multipart, MalformedBodiesAreErrors) {
    const web::Handler handler(dump_multipart);
    struct Case {
        std::string content_type;
        std::string body;
        std::string want_error;
    };
    const std::vector<Case> cases = {
        {"application/x-www-form-urlencoded", "content=x", "request Content-Type isn't multipart/form-data"},
        {"", "content=x", "request Content-Type isn't multipart/form-data"},
        {"multipart/form-data", "--b\r\n\r\n--b--\r\n", "no multipart boundary param in Content-Type"},
        {"multipart/form-data; boundary=b", "", "multipart: NextPart: EOF"},
        {"multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished", "unexpected EOF"},
        {"multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n",
         "malformed MIME header line: no colon here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " / " + c.body);
        testhttp::HeaderList headers;
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto res = testweb::Serve(handler, "POST", "/", headers, c.body);
        // Just the first line of the dump is compared, so a case does not fix which values are
        // left after an error.
        EXPECT_EQ(res.body.substr(0, res.body.find('\n')), "err=" + c.want_error);
    }
}

// Type and parameter names are lowered while values keep their case, so Boundary=XyZ becomes
// boundary and XyZ. Quoted values may hold spaces and escaped quotes. A semicolon at the end is
// accepted, but a name without a value is not, and "a" and "A" are duplicates because names are
// compared after lowering.
TEST(MediaType, ValuesParametersAndRefusals) {
    struct Case {
        std::string value;
        std::string want_type;
        std::map<std::string, std::string> want_params;
        std::string want_error;
    };
    const std::vector<Case> cases = {
        {"text/plain", "text/plain", {}, ""},
        {" Multipart/Form-Data ; Boundary=XyZ", "multipart/form-data", {{"boundary", "XyZ"}}, ""},
        {"form-data; name=\"a b\"; filename=\"x\\\"y.png\"",
         "form-data",
         {{"filename", "x\"y.png"}, {"name", "a b"}},
         ""},
        {"text/plain;", "text/plain", {}, ""},
        {"", "", {}, "mime: no media type"},
        {"text/", "", {}, "mime: expected token after slash"},
        {"text plain", "", {}, "mime: expected slash after first token"},
        {"text/plain/x", "", {}, "mime: unexpected content after media subtype"},
        {"text/plain; a", "", {}, "mime: invalid media parameter"},
        {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto media = web::parse_media_type(c.value);
        EXPECT_EQ(error_of(media), c.want_error);
        // The parsed value exists on success alone, so it must not be read for the refused cases.
        if (media) {
            EXPECT_EQ(media->type, c.want_type);
            EXPECT_EQ(media->params, c.want_params);
        }
    }
}

TEST(Multipart, PreambleEpilogueAndBareLineFeeds) {
    const web::Handler handler(dump_multipart);
    // A delimiter counts at the start of a line that holds nothing more, so "--b-not-a-delimiter"
    // stays content. The line end in front of a delimiter belongs to the delimiter, which is why
    // the value is "line one" without a line feed. Text before the first and after the closing
    // delimiter is dropped.
    std::string body = "preamble\n" + std::string(100000, 'p') +
                       "\n--b\nContent-Disposition: form-data; name=\"a\"\n\nline one\n--b\n"
                       "Content-Disposition: form-data; name=\"c\"\n\n--b-not-a-delimiter\n--b--\nepilogue";
    auto res =
        testweb::Serve(handler, "POST", "/", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
    EXPECT_EQ(res.body, "err=\nvalue a=line one\nvalue c=--b-not-a-delimiter\n");
}

TEST(Methods, AnyTokenReachesTheHandlerAndHeadHasNoBody) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        w.header().set("X-Method", r.method);
        w.write("method " + r.method);
    });
    testhttp::Connection conn(server.port());
    // "FOO" shows that unknown methods are passed on, and "get" that the case is left as sent. All
    // requests share one connection, so an answer of the wrong length would upset the next one.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FOO", "get"}) {
        auto res = conn.request(method, "/");
        EXPECT_EQ(res.status, 200) << method;
        EXPECT_EQ(res.body, std::string("method ") + method);
    }
    auto head = conn.request("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Method"), "HEAD");
    // "method HEAD" has 11 bytes: the length describes the body that the same answer to a GET
    // would carry, while no body bytes follow.
    EXPECT_EQ(head.header("Content-Length"), "11");
    EXPECT_EQ(head.body, "");
    // The connection is still in step after the HEAD answer.
    EXPECT_EQ(conn.request("GET", "/").body, "method GET");
}

}  // namespace
