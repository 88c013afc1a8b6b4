/*
 * Reads fields of a process's Linux /proc status, giving -1 when the process or field is absent.
 */
#include "testapp/proc.h"

#include <fstream>
#include <string>

namespace testapp {

long StatusKiB(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(name) + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

long ResetPeak(pid_t pid) {
    // The temporary stream closes here, so the reset is flushed before VmHWM is read.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return StatusKiB(pid, "VmHWM");
}

}  // namespace testapp
