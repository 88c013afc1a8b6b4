/*
 * Small shell scripts stand in for a server to test how a child process is started, watched and
 * stopped. Waiting for text, for an exit or for an open port must each end early when the outcome
 * is known and otherwise give up at the time limit.
 */
#include "pg/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pg/ports.h"

namespace {

using namespace std::chrono_literals;

testpg::SpawnResult Shell(const std::string& script, std::map<std::string, std::string> env = {},
                          std::string cwd = "") {
    return testpg::ServerProcess::Start({"/bin/sh", {"-c", script}, std::move(env), std::move(cwd)});
}

TEST(ServerProcess, CapturesOutputAndWaitsForText) {
    // With exec, sleep takes the shell's place under the same pid, so the stop signal reaches it
    // directly and no child is left behind.
    auto p = Shell("echo \"cwd=$(pwd) foo=$FOO\"; echo 'Server started' >&2; exec sleep 30", {{"FOO", "bar"}},
                   "/tmp");
    ASSERT_FALSE(p.err) << *p.err;
    EXPECT_TRUE(p.process->WaitForText("Server started", 5s));
    EXPECT_EQ(p.process->Stdout(), "cwd=/tmp foo=bar\n");
    EXPECT_EQ(p.process->Stderr(), "Server started\n");
    EXPECT_TRUE(p.process->Running());
    // The status follows the shell's convention of 128 plus the signal number: 143 for SIGTERM
    // here, and 137 for SIGKILL further down.
    EXPECT_EQ(p.process->Stop(), 128 + 15);
    EXPECT_FALSE(p.process->Running());
}

TEST(ServerProcess, ReportsExitStatusAndGivesUpOnMissingText) {
    auto exits = Shell("echo failing >&2; exit 3");
    ASSERT_FALSE(exits.err);
    EXPECT_FALSE(exits.process->WaitForText("never printed", 5s));
    // The exit status is still available after the wait for text has failed.
    EXPECT_EQ(exits.process->WaitForExit(5s), 3);
    EXPECT_EQ(exits.process->Stderr(), "failing\n");

    auto silent = Shell("exec sleep 30");
    ASSERT_FALSE(silent.err);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.process->WaitForText("anything", 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // An empty result means that the process was still running when the limit passed.
    EXPECT_EQ(silent.process->WaitForExit(50ms), std::nullopt);
}

TEST(ServerProcess, KillsWhatIgnoresTheStopSignal) {
    // An ignored signal stays ignored across exec, so sleep inherits the shell's deaf ear to
    // SIGTERM.
    auto p = Shell("trap '' TERM; echo up; exec sleep 30");
    ASSERT_FALSE(p.err);
    // The word is printed after the trap is set; stopping earlier could still end the shell with
    // SIGTERM.
    ASSERT_TRUE(p.process->WaitForText("up", 5s));
    EXPECT_EQ(p.process->Stop(300ms), 128 + 9);
}

// A server that announces itself and opens its listener a moment later is waited for; one that dies or never
// listens is given up on within the bound.
TEST(ServerProcess, WaitsUntilThePortAccepts) {
    auto p = Shell("echo 'Server started'; exec sleep 30");
    ASSERT_FALSE(p.err);
    const int port = testpg::FreeLocalPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays closed for 300 ms although the text is already out, so waiting for text alone
    // would return too early.
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    });
    EXPECT_EQ(p.process->WaitUntilAccepting(port, 10s), std::nullopt);
    // The thread uses fd, so it must finish before the socket is closed.
    late.join();
    ::close(fd);

    auto ended = Shell("echo 'no listener' >&2; exit 1");
    ASSERT_FALSE(ended.err);
    // The process has exited, so the error must say so and include its stderr.
    auto err = ended.process->WaitUntilAccepting(testpg::FreeLocalPort(), 10s);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("ended"), std::string::npos) << *err;
    EXPECT_NE(err->find("no listener"), std::string::npos) << *err;

    const auto start = std::chrono::steady_clock::now();
    // The first process is still running but nothing listens on this new port, so only the time
    // limit can end the wait.
    err = p.process->WaitUntilAccepting(testpg::FreeLocalPort(), 200ms);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("within 200 ms"), std::string::npos) << *err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
