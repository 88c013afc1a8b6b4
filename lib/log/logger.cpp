#include "log/logger.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"

namespace logging {
namespace {

// One lock per stream. A write of at most PIPE_BUF bytes lands whole, between the writes of other threads, on
// a pipe and on a file alike, so such lines share the lock and never wait for one another; a longer line may
// be split by the kernel and takes the lock alone, so no line lands inside it.
std::shared_mutex& StreamLock(int fd) {
    static std::shared_mutex err_lock;
    static std::shared_mutex out_lock;
    return fd == STDERR_FILENO ? err_lock : out_lock;
}

void WriteUnlocked(int fd, std::string_view data) {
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

void WriteAll(int fd, std::string_view data) {
    std::shared_mutex& lock = StreamLock(fd);
    if (data.size() <= PIPE_BUF) {
        std::shared_lock<std::shared_mutex> shared(lock);
        WriteUnlocked(fd, data);
        return;
    }
    std::unique_lock<std::shared_mutex> alone(lock);
    WriteUnlocked(fd, data);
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
