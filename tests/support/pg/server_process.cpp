/*
 * Runs a server binary as a child process, with its output captured in files of a scratch
 * directory, and sees to its end. Start forks and execs; the object then owns the pid and the
 * directory. Whether the child still lives is decided in Reap alone, which stores the exit status
 * in status_ once; the waiting and stopping methods poll through it. StopCleanly builds on Stop
 * and then judges the exit status and the captured stderr.
 */
#include "pg/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "pg/ports.h"
#include "pg/process.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace testpg {
namespace {

// The captured text so far; the file exists from the start, so a failed read leaves nothing to show.
std::string ReadFile(const std::string& path) {
    auto text = base::read_file(path);
    return text ? std::move(*text) : std::string();
}

constexpr auto kPollStep = std::chrono::milliseconds(20);

}  // namespace

// Start gives the child options.env and nothing else, so a caller who wants PATH and the like
// passed on can begin with this map.
std::map<std::string, std::string> InheritedEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Split at the first '=' only: "A=b=c" becomes A with the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return env;
}

SpawnResult ServerProcess::Start(const ServerOptions& options) {
    std::unique_ptr<ServerProcess> p(new ServerProcess());
    p->dir_ = MakeScratchDir("process");
    if (p->dir_.empty()) {
        return {nullptr, "could not make the capture directory"};
    }
    p->out_path_ = p->dir_ + "/stdout";
    p->err_path_ = p->dir_ + "/stderr";

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_s = {options.binary};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv points into the strings of argv_s, so argv_s must not change from here until execve.
    // The same holds for envp and env_s.
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : options.env) {
        env_s.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Close-on-exec keeps these descriptors out of the server; the dup2 copies on 0, 1 and 2 do
    // not inherit the flag and stay open.
    int out_fd = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
        return {nullptr, "could not open the capture files"};
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out_fd);
        ::close(err_fd);
        ::close(in_fd);
        return {nullptr, "fork failed"};
    }
    if (pid == 0) {
        // The server must not outlive a test process that died.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid shows that case. Linux ties the signal to the thread that forked, so that
        // thread must live as long as the server is needed.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(in_fd);
    // Success here means only that fork worked. A failed chdir or execve shows later, as exit
    // status 127.
    p->pid_ = pid;
    return {std::move(p), std::nullopt};
}

ServerProcess::~ServerProcess() {
    // kill() with zero or a negative pid reaches whole process groups, so Stop runs only for a
    // real child not yet reaped.
    if (pid_ > 0 && !status_) {
        Stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ServerProcess::Stdout() const {
    return ReadFile(out_path_);
}

std::string ServerProcess::Stderr() const {
    return ReadFile(err_path_);
}

bool ServerProcess::Reap(bool block) {
    // A child can be waited for only once, so later calls answer from the stored status.
    if (status_) {
        return true;
    }
    int ws = 0;
    pid_t r;
    do {
        // With WNOHANG the result is 0 while the child runs, which falls through to false; a
        // signal that interrupts the wait just repeats it.
        r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = DecodeStatus(ws);
        return true;
    }
    return false;
}

bool ServerProcess::Running() {
    return !Reap(false);
}

bool ServerProcess::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) {
            return true;
        }
        if (Reap(false)) {
            // Output written just before the exit is in the files now.
            return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
        }
        // Checked after a look at the files, so even a zero timeout finds text that is already
        // there.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

std::optional<std::string> ServerProcess::WaitUntilAccepting(int port, std::chrono::milliseconds timeout) {
    // The member hides the free function of the same name, hence the testpg:: prefix. Running()
    // reaps a server that crashed at startup, which ends the wait early.
    auto err = testpg::WaitUntilAccepting(port, timeout, [this] { return Running(); });
    if (err) {
        *err += "; its stderr:\n" + Stderr();
    }
    return err;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

int ServerProcess::Stop(std::chrono::milliseconds grace) {
    // Once reaped, the pid may belong to another process, so no signal goes out after that.
    if (!Reap(false)) {
        ::kill(pid_, SIGTERM);
        if (!WaitForExit(grace)) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends, and it fills status_ for the
            // return below.
            Reap(true);
        }
    }
    return *status_;
}

std::optional<std::string> ServerProcess::StopCleanly(std::chrono::milliseconds grace) {
    // Asked before Stop, because afterwards the child is gone either way and the message could not
    // tell an early exit from a bad shutdown.
    const bool running = Running();
    const int status = Stop(grace);
    // Checked before the status, since UndefinedBehaviorSanitizer by default lets the program go
    // on and it may still exit with 0. LeakSanitizer reports at exit, so the check has to follow
    // Stop.
    if (auto report = SanitizerReport()) {
        return report;
    }
    // A server that ignored SIGTERM for the whole grace period fails here too, with 137 (128 + 9
    // for SIGKILL).
    if (status != 0) {
        return (running ? "stopped with SIGTERM, it exited with status " : "it had exited with status ") +
               std::to_string(status) + "; its stderr:\n" + Stderr();
    }
    return std::nullopt;
}

std::optional<std::string> ServerProcess::SanitizerReport() const {
    std::string err = Stderr();
    for (const char* mark :
         {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
        if (err.find(mark) != std::string::npos) {
            return "a sanitizer report in its stderr:\n" + err;
        }
    }
    return std::nullopt;
}

}  // namespace testpg
