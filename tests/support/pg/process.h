#pragma once

#include <string>
#include <vector>

namespace testpg {

struct CommandResult {
    int status = -1;     // exit code, 128 + signal when killed, -1 when it could not run
    std::string output;  // stdout and stderr together
};

// Runs a command to its end, as the postgres user when this process is root (the server refuses root).
CommandResult RunAsServerUser(const std::vector<std::string>& argv);

// Shell-style status of a waitpid() result.
int DecodeStatus(int wait_status);

bool RunningAsRoot();

// A new directory for a test's scratch files: under DOORSTEP_TEST_TMPDIR when set (scripts/test sets it and
// clears whatever an interrupted test left there), else under /tmp. "" when it could not be made.
std::string MakeScratchDir(const std::string& prefix);

}  // namespace testpg
