/*
 * Tests the .env parser, its loading into the process environment and access to that environment
 * from several threads. ParseDotenv turns text into ordered entries or one error; LoadDotenv does
 * the same for a file and sets the variables, which the tests read back through config::Get. The
 * environment outlives each test, so the loading tests use names of their own and first unset
 * those they expect to be added.
 */
#include "config/dotenv.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/env.h"

namespace {

using config::DotenvEntry;

// The load's error, or "<none>" when it succeeded.
std::string LoadError(const std::string& path) {
    auto loaded = config::LoadDotenv(path);
    return loaded ? "<none>" : loaded.error();
}

// A '#' starts a comment in a bare value only after a blank, so "a#b" stays whole. Single quotes
// keep a backslash and the letter after it as two characters. Double quotes resolve the known
// escapes, \$ among them, and leave an unknown one such as \x with its backslash.
TEST(Dotenv, ParsesLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<DotenvEntry> want;
    } cases[] = {
        {"plain", "DB_HOST=localhost\nDB_PORT=5432", {{"DB_HOST", "localhost"}, {"DB_PORT", "5432"}}},
        {"blank lines and comments", "\n# a comment\n   # indented\nA=1\n\n", {{"A", "1"}}},
        {"export prefix", "export A=1\nexport\tB = 2", {{"A", "1"}, {"B", "2"}}},
        {"name that starts with export", "exported=1", {{"exported", "1"}}},
        {"bare value trimmed, inline comment",
         "A =  some value   # note\nB=a#b",
         {{"A", "some value"}, {"B", "a#b"}}},
        {"empty values", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
        {"single quotes are literal", R"(P='p w\n"d' # c)", {{"P", R"(p w\n"d)"}}},
        {"double quotes take escapes", R"(P="a\"b\\c\nd\te\$f\x")", {{"P", "a\"b\\c\nd\te$f\\x"}}},
        {"quotes keep hash and blanks", "S=\" # not a comment \"", {{"S", " # not a comment "}}},
        {"quoted value spans lines", "K=\"line1\nline2\"\nN=1", {{"K", "line1\nline2"}, {"N", "1"}}},
        {"crlf line ends", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        {"equals inside value", "URL=a=b=c", {{"URL", "a=b=c"}}},
        {"repeats kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        auto got = config::ParseDotenv(c.text);
        EXPECT_FALSE(got.error) << c.name << ": " << got.error.value_or("");
        EXPECT_EQ(got.entries, c.want) << c.name;
    }
}

TEST(Dotenv, RejectsMalformedLines) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"A=1\nno_equals_sign\n", "line 2: expected '=' after no_equals_sign"},
        {"=value", "line 1: expected a variable name"},
        {"A='open", "line 1: unterminated single quote"},
        {"A=1\nB=\"open\nmore", "line 2: unterminated double quote"},
        {"A='x' trailing", "line 1: unexpected text after the quoted value of A"},
    };
    for (const auto& c : cases) {
        auto got = config::ParseDotenv(c.text);
        EXPECT_EQ(got.error.value_or("<none>"), c.want) << c.text;
        // Entries read before the bad line are dropped too, such as A=1 in the first case, so a
        // caller cannot apply half a file.
        EXPECT_TRUE(got.entries.empty());
    }
}

class DotenvFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Each call overwrites the same .env, which is how a test edits a file it has already loaded.
    // The temporary stream is closed, and so flushed, before the path is returned.
    std::string Write(const std::string& text) {
        auto path = (dir_ / ".env").string();
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(DotenvFile, EnvironmentWinsAndAbsentKeysAreAdded) {
    ::setenv("DOTENV_T_SET", "from-env", 1);
    ::unsetenv("DOTENV_T_NEW");
    ::unsetenv("DOTENV_T_REPEAT");
    // For the repeated name the last line has to win, giving "2". Setting each entry in turn only
    // if absent would keep "1", so the loader must settle repeats before it looks at the
    // environment.
    auto path = Write("DOTENV_T_SET=from-file\nDOTENV_T_NEW=added\nDOTENV_T_REPEAT=1\nDOTENV_T_REPEAT=2\n");
    EXPECT_EQ(LoadError(path), "<none>");
    EXPECT_EQ(config::Get("DOTENV_T_SET"), "from-env");
    EXPECT_EQ(config::Get("DOTENV_T_NEW"), "added");
    EXPECT_EQ(config::Get("DOTENV_T_REPEAT"), "2");
    // Get returns an empty string for an unset name, so its result alone does not tell unset from
    // empty.
    EXPECT_EQ(config::Get("DOTENV_T_UNSET_EVERYWHERE"), "");

    // A second load changes nothing the first one set, even after the file changed.
    Write("DOTENV_T_NEW=changed\n");
    EXPECT_EQ(LoadError(path), "<none>");
    EXPECT_EQ(config::Get("DOTENV_T_NEW"), "added");
}

TEST_F(DotenvFile, EveryLoadAddsWhatIsAbsentAndSeesAnEditedFile) {
    ::unsetenv("DOTENV_T_AGAIN");
    ::unsetenv("DOTENV_T_LATER");
    auto path = Write("DOTENV_T_AGAIN=1\n");
    EXPECT_EQ(LoadError(path), "<none>");
    ::unsetenv("DOTENV_T_AGAIN");
    // The variable was removed after the first load, and loading the same path again must bring it
    // back: a path already loaded is not skipped.
    EXPECT_EQ(LoadError(path), "<none>");
    EXPECT_EQ(config::Get("DOTENV_T_AGAIN"), "1");

    Write("DOTENV_T_LATER=later\n");
    ::unsetenv("DOTENV_T_AGAIN");
    EXPECT_EQ(LoadError(path), "<none>");
    EXPECT_EQ(config::Get("DOTENV_T_LATER"), "later");
    // The rewritten file no longer names this variable, so it stays unset; entries from the
    // earlier contents are not remembered.
    EXPECT_EQ(config::Get("DOTENV_T_AGAIN"), "");
}

TEST_F(DotenvFile, MissingOrBadFileIsAnError) {
    auto missing = (dir_ / "absent.env").string();
    EXPECT_EQ(LoadError(missing), "open " + missing + ": no such file or directory");
    EXPECT_EQ(LoadError(dir_.string()), "read " + dir_.string() + ": is a directory");
    auto path = Write("GOOD=1\nbad line\n");
    // The loader puts the path in front of the parser's message, and the message quotes only the
    // text up to the first blank.
    EXPECT_EQ(LoadError(path), path + ": line 2: expected '=' after bad");
}

// The C library does not protect a getenv that runs beside a setenv, so both sides go through
// config's functions here. A failure would show as a crash or a thread sanitizer report more
// likely than as a wrong value.
TEST(Env, ConcurrentReadsAndSetsDoNotRace) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&stop] {
            while (!stop) {
                config::Get("PATH");
            }
        });
    }
    // Adding 300 new names makes the environment grow again and again while the readers search it
    // for PATH. The checks do not return early, because leaving with unjoined threads would
    // terminate the process.
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(config::SetIfAbsent("ENV_T_RACE_" + std::to_string(i), "v"));
    }
    EXPECT_FALSE(config::SetIfAbsent("ENV_T_RACE_0", "other"));
    EXPECT_EQ(config::Get("ENV_T_RACE_0"), "v");
    // The readers loop until this is set, so it must come before the joins.
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
}

}  // namespace
