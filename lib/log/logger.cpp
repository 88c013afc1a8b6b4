#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/ascii.h"

namespace logging {
namespace {

// One lock per stream: a line is written by a single locked write, so lines of concurrent callers never mix.
std::mutex& StreamLock(int fd) {
    static std::mutex err_lock;
    static std::mutex out_lock;
    return fd == STDERR_FILENO ? err_lock : out_lock;
}

void WriteAll(int fd, std::string_view data) {
    std::lock_guard<std::mutex> guard(StreamLock(fd));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string Prefix(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (base::append_control_escape(out, c)) {
            continue;
        }
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F) in UTF-8; terminals may act on them too (NEL ends a line).
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Print(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string line = Prefix(std::time(nullptr));
    line += Escape(text);
    line += '\n';
    WriteAll(STDERR_FILENO, line);
}

void Stdout(std::string_view text) {
    bool line_end = !text.empty() && text.back() == '\n';
    if (line_end) {
        text.remove_suffix(1);
    }
    std::string out = Escape(text);
    if (line_end) {
        out += '\n';
    }
    WriteAll(STDOUT_FILENO, out);
}

void Fatal(std::string_view text) {
    Print(text);
    // No destructors run while other threads may still be serving.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace logging
