/*
 * Reads a descriptor or a named file whole into memory; read_file opens the path, leaves the loop
 * to read_all and puts the failed step into words.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/fd.h"

namespace base {

Result<std::string, int> read_all(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any data; nothing was lost, so the read is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail(errno);
        }
        if (n == 0) {
            return text;
        }
        // A short read is normal; only a count of 0 ends the loop.
        text.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string, std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return Fail("open " + path + ": " + errno_text(errno));
    }
    auto text = read_all(fd.get());
    if (!text) {
        return Fail("read " + path + ": " + errno_text(text.error()));
    }
    return std::move(*text);
}

}  // namespace base
