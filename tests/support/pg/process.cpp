/*
 * Runs short helper commands to their end and makes scratch directories for the tests.
 * RunAsServerUser forks, drains the child's pipe to end of file, then reaps the child and turns
 * the raw wait status into a shell-style one through DecodeStatus. Nothing is shared between
 * calls.
 */
#include "pg/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testpg {

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

std::string MakeScratchDir(const std::string& prefix) {
    const char* base = std::getenv("DOORSTEP_TEST_TMPDIR");
    // mkdtemp writes over the six X's in this very buffer, so path holds the real name afterwards.
    // An empty variable counts as unset.
    std::string path = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        return "";
    }
    return path;
}

int DecodeStatus(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        // A child killed by SIGKILL (9) gives 137.
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

CommandResult RunAsServerUser(const std::vector<std::string>& command) {
    std::vector<std::string> argv;
    if (RunningAsRoot()) {
        argv = {"runuser", "-u", "postgres", "--"};
    }
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec drops both pipe ends in the new program; the dup2 copies on stdout and stderr
    // lack the flag and stay open.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::dup2(pipefd[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    CommandResult result;
    char buf[4096];
    // Reading must finish before waitpid: a child that fills the pipe blocks until someone reads
    // it.
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipefd[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    result.status = DecodeStatus(ws);
    return result;
}

}  // namespace testpg
