#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testpg {

struct ServerOptions {
    std::string binary;
    std::vector<std::string> args;
    // The child's whole environment; start from InheritedEnvironment() to add to this process's.
    std::map<std::string, std::string> env;
    std::string cwd;  // empty: this process's working directory
};

std::map<std::string, std::string> InheritedEnvironment();

class ServerProcess;

struct SpawnResult {
    std::unique_ptr<ServerProcess> process;
    std::optional<std::string> err;
};

// A child process with stdout and stderr captured to files. Exit statuses read like a shell's: the exit code,
// or 128 + the signal number. The child is killed when the thread that started it ends, so a crashed test
// leaves no server behind: start it from the test's own thread.
class ServerProcess {
  public:
    static SpawnResult Start(const ServerOptions& options);
    // Stops the process if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string Stdout() const;
    std::string Stderr() const;

    // Waits until the text appears in stdout or stderr (true), or the process exits or the time runs out.
    bool WaitForText(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the process accepts connections on 127.0.0.1:port (nullopt), else says why, with its
    // stderr.
    std::optional<std::string> WaitUntilAccepting(int port, std::chrono::milliseconds timeout);
    // The exit status once the process has ended within the timeout.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after the grace period; the exit status.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));
    // Stop, then nullopt when the process exited with status 0 and its stderr holds no sanitizer report;
    // else what was wrong, with its stderr.
    std::optional<std::string> StopCleanly(std::chrono::milliseconds grace = std::chrono::seconds(30));
    // The report a sanitizer wrote to stderr (leaks found at exit, a bad access, undefined behaviour).
    std::optional<std::string> SanitizerReport() const;
    bool Running();

  private:
    ServerProcess() = default;
    bool Reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_, out_path_, err_path_;
};

}  // namespace testpg
