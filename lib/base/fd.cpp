#include "base/fd.h"

#include <unistd.h>

namespace base {

void Fd::reset(int fd) {
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace base
