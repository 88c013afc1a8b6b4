#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "web/error.h"

namespace web {

// Bytes kept in memory up to a limit, then moved to an unlinked temporary file, so a body or an uploaded file
// of any size costs little memory. All spools of the process together hold at most a shared budget in memory;
// past it a spool moves to its file at once. Writes append; reads are positional and may be repeated.
class Spool {
  public:
    static constexpr std::size_t kDefaultMemory = 10 << 20;
    static constexpr std::size_t kDefaultSharedBudget = std::size_t{256} << 20;

    // The budget across all spools (bytes).
    static void set_shared_budget(std::size_t bytes);
    // Bytes that all spools hold in memory now.
    static std::size_t shared_in_use();
    // Spools that moved to their temporary file since the process started.
    static std::uint64_t spilled_total();

    explicit Spool(std::size_t memory_limit = kDefaultMemory) : limit_(memory_limit) {}
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&& other) noexcept;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();

    Result<void> append(std::string_view data);
    // Prepares for an expected total size: memory when it fits the budget, else the temporary file at once.
    Result<void> expect(std::uint64_t size);

    std::uint64_t size() const { return size_; }
    bool in_memory() const { return !fd_.valid(); }
    // The content while it is in memory (empty once spilled).
    std::string_view memory() const { return memory_; }

    // Reads up to n bytes at offset into dst; the count read, 0 at the end.
    Result<std::size_t> read_at(std::uint64_t offset, char* dst, std::size_t n) const;
    // The whole content as a string.
    Result<std::string> read_all() const;
    // Writes the whole content to a file descriptor.
    Result<void> copy_to(int fd) const;

  private:
    Result<void> spill();
    // Charges bytes held in memory to the shared budget; false when that would pass it (nothing charged).
    bool charge(std::size_t capacity);
    void release();

    std::size_t limit_;
    std::size_t charged_ = 0;
    std::string memory_;
    base::Fd fd_;
    std::uint64_t size_ = 0;
};

// A sequential reader over a spool.
class SpoolReader {
  public:
    explicit SpoolReader(const Spool& spool) : spool_(&spool) {}
    // Reads up to n bytes; the count read, 0 at the end.
    Result<std::size_t> read(char* dst, std::size_t n);

  private:
    const Spool* spool_;
    std::uint64_t pos_ = 0;
};

// Opens an unlinked temporary file for reading and writing.
Result<base::Fd> open_temp_file();

}  // namespace web
