/*
 * Gathers one HTTP answer in memory and supplies the two lookups its head is built with: a reason
 * phrase and a guessed content type. A status of 0 means the answer is still open; the first
 * accepted status closes the header to further edits, and the writing calls pick 200 when none was
 * chosen. The content is either the collected body or an open file, and the file wins when both
 * are present. reset brings everything back to the open state, so one writer can serve a
 * connection's requests in turn. No lock guards this state, so one thread at a time may use a
 * writer.
 */
#include "web/response.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace web {

// The scratch copy is made once and returned by later calls too, so a handler can read back its
// late edits although sent_header still returns headers_.
Headers& ResponseWriter::header() {
    if (status_ == 0) {
        return headers_;
    }
    // Once the status is fixed the header is too; late edits go to a scratch copy.
    if (!late_headers_) {
        late_headers_ = headers_;
    }
    return *late_headers_;
}

void ResponseWriter::write_header(int status) {
    // A code outside the three-digit range cannot be sent; it leaves the status open.
    if (status_ != 0 || status < 100 || status > 999) {
        return;
    }
    status_ = status;
}

// Even an empty write fixes the status.
void ResponseWriter::write(std::string_view bytes) {
    if (status_ == 0) {
        write_header(200);
    }
    body_.append(bytes);
}

// The buffer can be taken over only while the body is empty; otherwise the bytes are appended by
// copy, so that earlier output is kept.
void ResponseWriter::write_body(std::string&& bytes) {
    if (!body_.empty()) {
        write(bytes);
        return;
    }
    if (status_ == 0) {
        write_header(200);
    }
    body_ = std::move(bytes);
}

// Reads straight into the grown body, starting at the descriptor's current offset. The status is
// set only after the last byte is in, so after a failure the caller can still answer with an error
// status.
Result<void> ResponseWriter::write_from(int fd, std::uint64_t size) {
    const std::size_t start = body_.size();
    body_.resize(start + static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < size) {
        // A read may return less than asked: with size 10 and a first read of 6, the next one asks
        // for 4 bytes and places them at start + 6.
        ssize_t n = ::read(fd, body_.data() + start + done, static_cast<std::size_t>(size) - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            body_.resize(start);
            return base::Fail(std::string("read: ") + std::strerror(errno));
        }
        // End of file before size bytes: without this exit the loop would spin, since done would
        // stop growing.
        if (n == 0) {
            body_.resize(start);
            return base::Fail(std::string("read: file shorter than expected"));
        }
        done += static_cast<std::size_t>(n);
    }
    if (status_ == 0) {
        write_header(200);
    }
    return {};
}

void ResponseWriter::send_file(base::Fd file, std::uint64_t size) {
    if (status_ == 0) {
        write_header(200);
    }
    file_ = std::move(file);
    file_size_ = size;
}

void ResponseWriter::replace_body(std::string body, std::string_view coding) {
    body_ = std::move(body);
    // Written to headers_ directly, because header() hands out the scratch copy once the status is
    // set.
    headers_.set("Content-Encoding", coding);
}

// An existing "*" already covers any request header, so nothing is added to it.
void ResponseWriter::vary_on(std::string_view header) {
    for (std::string_view named : headers_.values("Vary")) {
        if (base::iequals(named, header) || named == "*") {
            return;
        }
    }
    headers_.add("Vary", header);
}

void ResponseWriter::reset() {
    headers_.clear();
    late_headers_.reset();
    status_ = 0;
    // A connection keeps its buffer for the next answer unless it grew large.
    if (body_.capacity() > (64 << 10)) {
        // Swapping with a temporary frees the memory, whereas clear() keeps the capacity: after a
        // 1 MiB body the buffer goes, after a 10 KiB one it stays.
        std::string().swap(body_);
    } else {
        body_.clear();
    }
    file_.reset();
    file_size_ = 0;
}

// The views point at string literals and so stay valid. For an unknown code the status line falls
// back to fixed words: 299 becomes "HTTP/1.1 299 status code".
std::string_view status_text(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 422:
            return "Unprocessable Entity";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

namespace {

// Only data is upper-cased, so sig must be given in upper case: "<html" matches "<HTML", but a
// lower-case letter in sig would match nothing.
bool starts_with_nocase(std::string_view data, std::string_view sig) {
    if (data.size() < sig.size()) {
        return false;
    }
    for (std::size_t i = 0; i < sig.size(); ++i) {
        // The cast is needed because toupper is undefined for negative char values, which bytes
        // from 0x80 up can be.
        if (std::toupper(static_cast<unsigned char>(data[i])) != sig[i]) {
            return false;
        }
    }
    return true;
}

// Control bytes except tab, line feed, form feed, carriage return and escape. Bytes from 0x80 up
// do not count, so UTF-8 text stays text.
bool is_binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Tries markup first, then file signatures, then the binary scan; the first match wins. Markup may
// follow white space, while signatures must sit at the very start, hence the separate text and
// data views. Empty input ends as plain text.
std::string_view detect_content_type(std::string_view data) {
    data = data.substr(0, 512);
    std::string_view text = data;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f')) {
        text.remove_prefix(1);
    }
    static constexpr std::array<std::string_view, 18> kHtml = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--", "<?XML"};
    for (std::string_view sig : kHtml) {
        // One byte must follow the signature for next to exist, so a body of just "<html" is not
        // taken for HTML.
        if (starts_with_nocase(text, sig) && text.size() > sig.size()) {
            char next = text[sig.size()];
            if (sig == "<?XML") {
                return "text/xml; charset=utf-8";
            }
            // The tag name has to end here: "<b>" matches "<B", while "<blockquote>" does not.
            if (next == ' ' || next == '>') {
                return "text/html; charset=utf-8";
            }
        }
    }
    if (data.substr(0, 5) == "%PDF-") {
        return "application/pdf";
    }
    if (data.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
        return "image/png";
    }
    if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") {
        return "image/gif";
    }
    if (data.substr(0, 3) == "\xFF\xD8\xFF") {
        return "image/jpeg";
    }
    // Bytes 4 to 7 vary and are skipped. The length test comes first because substr throws when
    // its start lies past the end.
    if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
        return "image/webp";
    }
    // Runs after the signatures, since the PNG one itself contains 0x1A, which counts as binary.
    for (char c : data) {
        if (is_binary_byte(static_cast<unsigned char>(c))) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

}  // namespace web
