/*
 * Exercises base::FileStore on a real temporary directory. A file passes through two steps: Create
 * opens it under a name in the store, and the result is moved into FileStore::Write with a
 * callback that fills the descriptor. The tests then look at the disk for contents, permissions or
 * absence, and at the errno code and message each failure carries.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file_store.h"

namespace {

namespace fs = std::filesystem;

class FileStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("file-store-test-" + std::to_string(::getpid()));
        // Process ids are reused, so a directory left by an earlier run that ended early may still
        // be here.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string Path(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

base::FileWriter Writes(std::string text) {
    // The text is moved into the closure, so the writer stays usable after Writes returns. A
    // partial write counts as a failure and is not continued.
    return [text = std::move(text)](int fd) -> base::Result<void, std::string> {
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return base::Fail(std::string("short write"));
        }
        return {};
    };
}

TEST_F(FileStoreTest, MakesItsDirectoryOnceAndRefusesAFileInItsPlace) {
    // The first mode is for the directory, the second for the files created in it.
    const base::FileStore store(Path("kept"), 0700, 0600);
    ASSERT_TRUE(store.MakeDir());
    EXPECT_TRUE(fs::is_directory(Path("kept")));
    EXPECT_EQ(fs::status(Path("kept")).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(store.MakeDir());

    std::ofstream(Path("plain")) << "x";
    auto onFile = base::FileStore(Path("plain"), 0700, 0600).MakeDir();
    ASSERT_FALSE(onFile);
    // mkdir itself answers EEXIST when a plain file has the name. The store reports ENOTDIR
    // instead, which keeps this apart from a directory that already exists, where MakeDir
    // succeeds.
    EXPECT_EQ(onFile.error().code, ENOTDIR);
    EXPECT_EQ(onFile.error().message, "mkdir " + Path("plain") + ": Not a directory");

    // Only the last level of the path is made; a missing parent is an error.
    auto noParent = base::FileStore(Path("missing/kept"), 0700, 0600).MakeDir();
    ASSERT_FALSE(noParent);
    EXPECT_EQ(noParent.error().code, ENOENT);
    EXPECT_EQ(noParent.error().message, "mkdir " + Path("missing/kept") + ": No such file or directory");
}

TEST_F(FileStoreTest, CreatesFilesNeverOverAnother) {
    const base::FileStore store(root_.string(), 0700, 0640);
    auto first = store.Create("a.csv");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->name, "a.csv");
    EXPECT_EQ(first->path, Path("a.csv"));
    EXPECT_EQ(store.PathOf("a.csv"), Path("a.csv"));
    // The move hands the created file over, so its name and path are checked before this line.
    ASSERT_TRUE(base::FileStore::Write(std::move(*first), Writes("first")));
    struct stat st {};
    ASSERT_EQ(::stat(Path("a.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    auto again = store.Create("a.csv");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(again.error().message, "open " + Path("a.csv") + ": File exists");
    // The refused Create must not have truncated the file either.
    EXPECT_EQ(Contents(Path("a.csv")), "first");
}

TEST_F(FileStoreTest, AFailedWriteLeavesNoFile) {
    const base::FileStore store(root_.string(), 0700, 0600);
    auto file = store.Create("half.csv");
    ASSERT_TRUE(file);
    auto written = base::FileStore::Write(std::move(*file), [](int fd) -> base::Result<void, std::string> {
        (void)::write(fd, "half", 4);
        // The writer's errno becomes the error code, so the store has to pick it up before its own
        // cleanup can overwrite it.
        errno = ENOSPC;
        return base::Fail(std::string("copy: disk full"));
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ENOSPC);
    EXPECT_EQ(written.error().message, "copy: disk full");
    EXPECT_FALSE(fs::exists(Path("half.csv")));
}

}  // namespace
