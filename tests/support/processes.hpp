#pragma once
// Processes as /proc shows them: their resident memory and CPU time, their children, and finding
// one program in one network namespace.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace tarnwick::test_support {

// A number of /proc/<pid>/status, by its name with the colon ("Threads:", "VmRSS:"), or -1.
long status_value(pid_t pid, const std::string& field);
// VmRSS of a process in KiB, 0 when it is gone.
long rss_kib(pid_t pid);
// How many descriptors a process has open, 0 when it is gone.
long descriptor_count(pid_t pid);
// User plus system CPU seconds a process has used so far, or -1 when it is gone.
double cpu_seconds(pid_t pid);
// Every process whose parent chain leads to `root`.
std::vector<pid_t> descendants(pid_t root);
// A process running `program` (a path, or a bare name compared with the executable's file name)
// inside `netns`.
std::optional<pid_t> process_in_netns(const std::filesystem::path& program, const Netns& netns);

}  // namespace tarnwick::test_support
