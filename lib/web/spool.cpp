/*
 * Holds appended bytes in a string until the spool's own limit or the process-wide budget would be
 * passed, then moves them to an unlinked temporary file and appends there. Whether fd_ is valid
 * tells the two modes apart. Each spool notes in charged_ what it has added to the global counter
 * and gives that back when it spills, is destroyed or is assigned over. File writes follow the
 * descriptor's own offset, while reads use pread at a given one, so reading does not disturb later
 * appends.
 */
#include "web/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace web {

namespace {

const std::string& temp_dir() {
    // Read once: the environment may be written by other threads later on.
    static const std::string dir = [] {
        const char* env = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        return std::string(env != nullptr && *env != '\0' ? env : "/tmp");
    }();
    return dir;
}

// Reads errno, so call it straight after the failing call.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Past this size an in-memory spool grows to its whole budget at once.
constexpr std::size_t kGrowWholeAbove = 1 << 20;

std::atomic<std::size_t> shared_budget{Spool::kDefaultSharedBudget};
// The sum of charged_ over the live spools; charge and release keep the two in step.
std::atomic<std::size_t> shared_used{0};
std::atomic<std::uint64_t> spilled{0};

}  // namespace

// Lowering the budget evicts nothing: spools keep what they have charged, and only later charges
// meet the new value.
void Spool::set_shared_budget(std::size_t bytes) {
    shared_budget = bytes;
}

std::size_t Spool::shared_in_use() {
    return shared_used;
}

std::uint64_t Spool::spilled_total() {
    return spilled.load(std::memory_order_relaxed);
}

// capacity is the total the spool wants to hold, not an increment, so only the part above charged_
// is added.
bool Spool::charge(std::size_t capacity) {
    if (capacity <= charged_) {
        return true;
    }
    const std::size_t more = capacity - charged_;
    // Adding first and undoing on failure keeps two threads from both taking the last bytes. With
    // a budget of 100 and 90 in use, 20 more gives 110, which is refused and goes back to 90.
    if (shared_used.fetch_add(more) + more > shared_budget) {
        shared_used.fetch_sub(more);
        return false;
    }
    charged_ = capacity;
    return true;
}

void Spool::release() {
    shared_used.fetch_sub(charged_);
    charged_ = 0;
}

Result<base::Fd> open_temp_file() {
    const std::string& dir = temp_dir();
    // O_TMPFILE creates a file that has no name. If that fails, for instance on a file system
    // without support for it, a named file is made and unlinked at once; its data lives until the
    // descriptor closes.
    base::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) {
        return fd;
    }
    std::string path = dir + "/doorstep-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) {
        return base::Fail(errno_text("open temporary file"));
    }
    ::unlink(path.c_str());
    return fd;
}

// Takes the charge over and leaves zero behind, so the destructor of other does not give the same
// bytes back a second time.
Spool::Spool(Spool&& other) noexcept
    : limit_(other.limit_),
      charged_(std::exchange(other.charged_, 0)),
      memory_(std::move(other.memory_)),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)) {}

Spool& Spool::operator=(Spool&& other) noexcept {
    if (this != &other) {
        // The old content is about to be dropped, so its charge goes back before charged_ is
        // overwritten.
        release();
        limit_ = other.limit_;
        charged_ = std::exchange(other.charged_, 0);
        memory_ = std::move(other.memory_);
        fd_ = std::move(other.fd_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Spool::~Spool() {
    release();
}

Result<void> Spool::expect(std::uint64_t size) {
    if (fd_) {
        return {};
    }
    // The limit is checked before the cast, so a size too big for size_t is not cut short.
    // Charging ahead means that appends up to this size find their bytes already charged.
    if (size <= limit_ && charge(static_cast<std::size_t>(size))) {
        memory_.reserve(static_cast<std::size_t>(size));
        return {};
    }
    return spill();
}

Result<void> Spool::spill() {
    auto file = open_temp_file();
    if (!file) {
        return base::Fail(std::move(file.error()));
    }
    fd_ = std::move(*file);
    spilled.fetch_add(1, std::memory_order_relaxed);
    // The held bytes go to the front of the file, so an offset in the content is the same offset
    // in the file.
    std::size_t done = 0;
    while (done < memory_.size()) {
        ssize_t n = ::write(fd_.get(), memory_.data() + done, memory_.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::Fail(errno_text("write temporary file"));
        }
        done += static_cast<std::size_t>(n);
    }
    // Swapping with an empty string frees the buffer, which clear() would keep.
    std::string().swap(memory_);
    release();
    return {};
}

Result<void> Spool::append(std::string_view data) {
    if (!fd_) {
        const std::size_t need = memory_.size() + data.size();
        // Doubling past a few MiB would hold the old and the new buffer at once; take the whole budget
        // instead (its pages are only touched as they are written).
        // The budget counts the bytes held, as untouched pages of a reservation cost nothing.
        if (need <= limit_ && charge(need)) {
            // With the default limit of 10 MiB, 900 KiB held plus 200 KiB new needs 1100 KiB,
            // above the 1024 KiB threshold, so 10 MiB are reserved but only 1100 KiB charged.
            if (need > kGrowWholeAbove && memory_.capacity() < limit_) {
                memory_.reserve(limit_);
            }
            memory_.append(data);
            size_ += data.size();
            return {};
        }
        if (auto spilled = spill(); !spilled) {
            return spilled;
        }
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::Fail(errno_text("write temporary file"));
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += data.size();
    return {};
}

Result<std::size_t> Spool::read_at(std::uint64_t offset, char* dst, std::size_t n) const {
    if (offset >= size_ || n == 0) {
        return std::size_t{0};
    }
    // offset is below size_ here, so the subtraction cannot wrap.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (!fd_) {
        std::memcpy(dst, memory_.data() + offset, want);
        return want;
    }
    for (;;) {
        ssize_t r = ::pread(fd_.get(), dst, want, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return base::Fail(errno_text("read temporary file"));
        }
        // May be less than want; callers loop until they have enough or get 0.
        return static_cast<std::size_t>(r);
    }
}

Result<std::string> Spool::read_all() const {
    if (!fd_) {
        return memory_;
    }
    std::string out(static_cast<std::size_t>(size_), '\0');
    std::uint64_t pos = 0;
    while (pos < size_) {
        auto got = read_at(pos, out.data() + pos, out.size() - pos);
        if (!got) {
            return base::Fail(std::move(got.error()));
        }
        // The file ended before size_ bytes; return what there is instead of looping for ever.
        if (*got == 0) {
            out.resize(static_cast<std::size_t>(pos));
            break;
        }
        pos += *got;
    }
    return out;
}

Result<void> Spool::copy_to(int fd) const {
    auto write_all = [fd](const char* p, std::size_t n) -> Result<void> {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return base::Fail(errno_text("write"));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    };
    if (!fd_) {
        return write_all(memory_.data(), memory_.size());
    }
    std::string buf(64 << 10, '\0');
    std::uint64_t pos = 0;
    while (pos < size_) {
        auto got = read_at(pos, buf.data(), buf.size());
        if (!got) {
            return base::Fail(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        if (auto written = write_all(buf.data(), *got); !written) {
            return written;
        }
        pos += *got;
    }
    return {};
}

Result<std::size_t> SpoolReader::read(char* dst, std::size_t n) {
    auto got = spool_->read_at(pos_, dst, n);
    if (got) {
        // A failed read leaves the position alone, so the same bytes can be asked for again.
        pos_ += *got;
    }
    return got;
}

}  // namespace web
