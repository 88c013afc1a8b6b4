#include "pg/server_process.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

testpg::SpawnResult Shell(const std::string& script, std::map<std::string, std::string> env = {},
                          std::string cwd = "") {
    return testpg::ServerProcess::Start({"/bin/sh", {"-c", script}, std::move(env), std::move(cwd)});
}

TEST(ServerProcess, CapturesOutputAndWaitsForText) {
    auto p = Shell("echo \"cwd=$(pwd) foo=$FOO\"; echo 'Server started' >&2; exec sleep 30", {{"FOO", "bar"}},
                   "/tmp");
    ASSERT_FALSE(p.err) << *p.err;
    EXPECT_TRUE(p.process->WaitForText("Server started", 5s));
    EXPECT_EQ(p.process->Stdout(), "cwd=/tmp foo=bar\n");
    EXPECT_EQ(p.process->Stderr(), "Server started\n");
    EXPECT_TRUE(p.process->Running());
    EXPECT_EQ(p.process->Stop(), 128 + 15);
    EXPECT_FALSE(p.process->Running());
}

TEST(ServerProcess, ReportsExitStatusAndGivesUpOnMissingText) {
    auto exits = Shell("echo failing >&2; exit 3");
    ASSERT_FALSE(exits.err);
    EXPECT_FALSE(exits.process->WaitForText("never printed", 5s));
    EXPECT_EQ(exits.process->WaitForExit(5s), 3);
    EXPECT_EQ(exits.process->Stderr(), "failing\n");

    auto silent = Shell("exec sleep 30");
    ASSERT_FALSE(silent.err);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.process->WaitForText("anything", 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(silent.process->WaitForExit(50ms), std::nullopt);
}

TEST(ServerProcess, KillsWhatIgnoresTheStopSignal) {
    auto p = Shell("trap '' TERM; echo up; exec sleep 30");
    ASSERT_FALSE(p.err);
    ASSERT_TRUE(p.process->WaitForText("up", 5s));
    EXPECT_EQ(p.process->Stop(300ms), 128 + 9);
}

}  // namespace
