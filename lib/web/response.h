#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "web/error.h"
#include "web/headers.h"

namespace web {

class Request;

// Collects one answer. Nothing reaches the client before the handler returns, so an answer is never
// half-written.
class ResponseWriter {
  public:
    ResponseWriter() = default;
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // The answer's header. Changes after write_header (or the first write) have no effect.
    Headers& header();
    // Sets the status (100..999); only the first call counts.
    void write_header(int status);
    // Appends to the body (status 200 unless one was set).
    void write(std::string_view bytes);
    // As write; a first write hands its buffer over instead of copying it.
    void write_body(std::string&& bytes);

    // Appends size bytes read from fd to the body (status 200 unless one was set); on failure nothing is
    // appended and the status stays open.
    Result<void> write_from(int fd, std::uint64_t size);
    // Answers with an open file's bytes instead of the written body; the writer owns the file from here on.
    void send_file(base::Fd file, std::uint64_t size);

    // 0 until the status is set.
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    const Headers& sent_header() const { return headers_; }
    int file() const { return file_.get(); }
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t content_length() const { return file_.valid() ? file_size_ : body_.size(); }

    // For the server once the handler is done: the body in an encoding (Content-Encoding: coding) in place of
    // the written one, and a request header the answer varies on, added to Vary.
    void replace_body(std::string body, std::string_view coding);
    void vary_on(std::string_view header);

    // Back to a fresh answer (for the next request on a connection).
    void reset();

  private:
    Headers headers_;
    std::optional<Headers> late_headers_;
    int status_ = 0;
    std::string body_;
    base::Fd file_;
    std::uint64_t file_size_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status ("Not Found"); "" when unknown.
std::string_view status_text(int status);

// A content type guessed from the first bytes of a body.
std::string_view detect_content_type(std::string_view data);

}  // namespace web
