#pragma once

#include <sys/types.h>

namespace testapp {

// A "Name:   123 kB" line of /proc/PID/status, in KiB; -1 when missing.
long StatusKiB(pid_t pid, const char* name);

// Starts a new high-water mark of the resident set at the current size; the new VmHWM, in KiB.
long ResetPeak(pid_t pid);

}  // namespace testapp
