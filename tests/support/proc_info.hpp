#pragma once
// Processes as /proc shows them: their resident and proportional memory and CPU time, their
// children, and finding one program in one network namespace.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace tarnwick::test_support {

// A number of /proc/<pid>/status, by its name with the colon ("Threads:", "VmRSS:"), or -1.
long status_value(pid_t pid, const std::string& field);
// How many times the threads of a process alive now have gone to sleep in the kernel so far
// (their voluntary context switches added up), 0 when it is gone. A thread that has ended no
// longer counts.
long voluntary_switches(pid_t pid);
// VmRSS of a process in KiB, 0 when it is gone.
long rss_kib(pid_t pid);
// The proportional set size (smaps_rollup's Pss) of a process in KiB, 0 when it is gone: each
// page shared with other processes counts a share, so the figures of processes add up to what the
// machine spends on them, where VmRSS counts a shared library once per process.
long pss_kib(pid_t pid);
// The program name the kernel keeps for a process (its comm, at most 15 characters), empty when
// it is gone.
std::string program_name(pid_t pid);
// The state letter /proc gives a process or one of its threads ('R' running, 'S' asleep in the
// kernel, ...), 0 when it is gone.
char process_state(pid_t pid);
// How many descriptors a process has open, 0 when it is gone.
long descriptor_count(pid_t pid);
// User plus system CPU seconds a process has used so far, or -1 when it is gone.
double cpu_seconds(pid_t pid);
// Every process whose parent chain leads to `root`.
std::vector<pid_t> descendants(pid_t root);

// The memory of one process, in KiB.
struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  long rss_kib = 0;
  long pss_kib = 0;
};
// `root` and then each of its descendants, measured one after the other.
std::vector<ProcessMemory> tree_memory(pid_t root);
// The figures of `processes` added up (no pid, no name).
ProcessMemory summed(std::span<const ProcessMemory> processes);
// Each process as "<name> <RSS> / <PSS> MiB", joined by commas.
std::string memory_text(std::span<const ProcessMemory> processes);
// A process running `program` (a path, or a bare name compared with the executable's file name)
// inside `netns`.
std::optional<pid_t> process_in_netns(const std::filesystem::path& program, const Netns& netns);

}  // namespace tarnwick::test_support
