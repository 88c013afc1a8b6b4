/*
 * Checks that a spool gives back the same bytes whether they fit its memory limit or pass it and
 * go to a temporary file. One test appends content in two pieces, then reads it back several ways
 * for each limit; the other makes a copy fail and checks the error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "web/spool.h"

namespace {

// The same content kept in memory and moved to the temporary file must read back alike, by position, whole
// and through a descriptor.
TEST(Spool, ReadsTheSameInMemoryAndOnDisk) {
    const std::string content = "0123456789abcdef";
    struct Case {
        std::string name;
        std::size_t memory_limit;
        bool in_memory;
    };
    // The content is 16 bytes: 1024 holds it all, while the first append of 6 already passes 4.
    const std::vector<Case> cases = {{"memory", 1024, true}, {"disk", 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::Spool spool(c.memory_limit);
        ASSERT_TRUE(spool.append(content.substr(0, 6)));
        ASSERT_TRUE(spool.append(content.substr(6)));
        ASSERT_EQ(spool.in_memory(), c.in_memory);
        ASSERT_EQ(spool.size(), content.size());

        struct Read {
            std::uint64_t offset;
            std::size_t n;
            std::string want;
        };
        // A read across the end is short (10 for 100 gives 6 bytes), and one at or past the end
        // gives zero bytes, not an error.
        const std::vector<Read> reads = {
            {0, 4, "0123"}, {10, 100, "abcdef"}, {15, 1, "f"}, {16, 4, ""}, {40, 4, ""}, {3, 0, ""},
        };
        for (const auto& r : reads) {
            std::string buf(r.n, '\0');
            auto got = spool.read_at(r.offset, buf.data(), r.n);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(buf.substr(0, *got), r.want) << "at " << r.offset << " for " << r.n;
        }

        auto all = spool.read_all();
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(*all, content);

        auto file = web::open_temp_file();
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(spool.copy_to(file->get()));
        // The spare byte lets pread return 17 or more than the content's size if the copy wrote
        // too much.
        std::string copied(content.size() + 1, '\0');
        EXPECT_EQ(::pread(file->get(), copied.data(), copied.size(), 0),
                  static_cast<ssize_t>(content.size()));
        EXPECT_EQ(copied.substr(0, content.size()), content);

        web::SpoolReader reader(spool);
        std::string sequential;
        // 5 does not divide 16, so the last chunk is partial.
        char chunk[5];
        for (auto got = reader.read(chunk, sizeof chunk); got && *got > 0;
             got = reader.read(chunk, sizeof chunk)) {
            sequential.append(chunk, *got);
        }
        EXPECT_EQ(sequential, content);
    }
}

TEST(Spool, CopyToABadDescriptorIsAnError) {
    web::Spool spool;
    ASSERT_TRUE(spool.append("x"));
    auto copied = spool.copy_to(-1);
    ASSERT_FALSE(copied);
    // Searching back from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(copied.error().rfind("write: ", 0), 0U) << copied.error();
}

}  // namespace
