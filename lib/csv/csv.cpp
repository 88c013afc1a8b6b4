#include "csv/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace csv {

namespace {

constexpr int kEnd = -1;
constexpr std::size_t kChunk = 64 << 10;

}  // namespace

Reader::Reader(Source source, Limits limits) : source_(std::move(source)), limits_(limits) {}

base::Result<int, std::string> Reader::get() {
    if (pos_ == buffer_.size()) {
        if (at_end_) {
            return kEnd;
        }
        // The first fill takes at least the three bytes a byte order mark needs, however the source cuts.
        std::size_t filled = 0;
        buffer_.resize(kChunk);
        do {
            auto got = source_(buffer_.data() + filled, buffer_.size() - filled);
            if (!got) {
                at_end_ = true;
                return base::Fail(std::move(got.error()));
            }
            // Bytes gathered before the end are still served: a two-byte input leaves filled at 2,
            // and kEnd follows on a later call.
            if (*got == 0) {
                at_end_ = true;
                break;
            }
            filled += *got;
        } while (!started_ && filled < 3);
        buffer_.resize(filled);
        pos_ = 0;
        if (!started_) {
            started_ = true;
            if (buffer_.starts_with("\xEF\xBB\xBF")) {
                pos_ = 3;
            }
        }
        // Holds when the fill gave nothing or just the mark; after the mark started_ is set, so
        // the nested call cannot nest again.
        if (pos_ == buffer_.size()) {
            // Nothing but the mark so far: read on.
            return at_end_ ? kEnd : get();
        }
    }
    // The cast keeps byte 0xFF at 255, distinct from kEnd.
    return static_cast<unsigned char>(buffer_[pos_++]);
}

base::Result<bool, std::string> Reader::next(std::vector<std::string>& fields) {
    fields.clear();
    record_line_ = line_;
    std::string field;
    bool quoted = false;      // inside an open quoted field
    bool was_quoted = false;  // the current field began with a quote
    bool any = false;         // the record has a character
    std::size_t bytes = 0;    // of the record so far
    for (;;) {
        auto got = get();
        if (!got) {
            return base::Fail(std::move(got.error()));
        }
        const int c = *got;
        if (c != kEnd && limits_.record_bytes > 0 && ++bytes > limits_.record_bytes) {
            at_end_ = true;
            pos_ = buffer_.size();
            return base::Fail("line " + std::to_string(record_line_) + ": the line is longer than " +
                              std::to_string(limits_.record_bytes) + " bytes");
        }
        if (c == kEnd) {
            if (quoted) {
                return base::Fail("line " + std::to_string(record_line_) + ": a quoted field does not close");
            }
            if (!any) {
                return false;
            }
            fields.push_back(std::move(field));
            return true;
        }
        any = true;
        if (quoted) {
            if (c == '"') {
                auto peek = get();
                if (!peek) {
                    return base::Fail(std::move(peek.error()));
                }
                if (*peek == '"') {
                    field += '"';
                    continue;
                }
                quoted = false;
                if (*peek == kEnd) {
                    fields.push_back(std::move(field));
                    return true;
                }
                --pos_;
                continue;
            }
            if (c == '\n') {
                ++line_;
            }
            field += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case ',':
                if (limits_.fields > 0 && fields.size() + 1 >= limits_.fields) {
                    at_end_ = true;
                    pos_ = buffer_.size();
                    return base::Fail("line " + std::to_string(record_line_) + ": more than " +
                                      std::to_string(limits_.fields) + " columns");
                }
                fields.push_back(std::move(field));
                field.clear();
                was_quoted = false;
                break;
            case '\r': {
                auto peek = get();
                if (!peek) {
                    return base::Fail(std::move(peek.error()));
                }
                if (*peek != '\n' && *peek != kEnd) {
                    --pos_;
                }
                ++line_;
                fields.push_back(std::move(field));
                return true;
            }
            case '\n':
                ++line_;
                fields.push_back(std::move(field));
                return true;
            case '"':
                if (!field.empty() || was_quoted) {
                    return base::Fail("line " + std::to_string(line_) + ": a quote inside an unquoted field");
                }
                quoted = true;
                was_quoted = true;
                break;
            default:
                if (was_quoted) {
                    return base::Fail("line " + std::to_string(line_) + ": text after a closing quote");
                }
                field += static_cast<char>(c);
        }
    }
}

Source FromFd(int fd) {
    return [fd](char* dst, std::size_t n) -> base::Result<std::size_t, std::string> {
        for (;;) {
            const ssize_t got = ::read(fd, dst, n);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            // A read interrupted by a signal before it got data is simply repeated.
            if (errno != EINTR) {
                return base::Fail(std::string(std::strerror(errno)));
            }
        }
    };
}

void AppendField(std::string& out, std::string_view field) {
    // An empty field stays bare; a"b is written as "a""b".
    const bool plain = field.find_first_of(",\"\r\n") == std::string_view::npos &&
                       (field.empty() || (field.front() != ' ' && field.back() != ' '));
    if (plain) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void AppendRecord(std::string& out, const std::vector<std::string_view>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Commas go only between fields: a, an empty field and b give a,,b, and an empty list
        // gives the line end alone.
        if (i > 0) {
            out += ',';
        }
        AppendField(out, fields[i]);
    }
    out += "\r\n";
}

bool StartsFormula(std::string_view field) {
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

void AppendTextCell(std::string& out, std::string_view field) {
    if (!StartsFormula(field)) {
        AppendField(out, field);
        return;
    }
    std::string guarded;
    guarded.reserve(field.size() + 1);
    guarded += '\'';
    guarded += field;
    AppendField(out, guarded);
}

void AppendSpreadsheetRecord(std::string& out, const std::vector<std::string_view>& fields,
                             const std::vector<bool>& numbers) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        if (i < numbers.size() && numbers[i]) {
            AppendField(out, fields[i]);
        } else {
            AppendTextCell(out, fields[i]);
        }
    }
    out += "\r\n";
}

}  // namespace csv
