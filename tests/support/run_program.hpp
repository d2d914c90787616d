#pragma once
// Programs run for a test with an argument vector (no shell), standard input empty. A bare name is
// looked up on PATH before the child starts, so only system calls run between fork and exec: the
// tests that use this are threaded.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::test_support {

struct RunResult {
  int exit_code = -1;  // -1 when the program could not start or was ended by a signal
  std::string out;
  std::string err;
};

// `netns_fd`, when not -1, is a network namespace the child enters before it starts the program.

// Runs a program to its end, both streams captured.
RunResult run(const std::vector<std::string>& argv, int netns_fd = -1);

// Starts a program and leaves it running; -1 when it cannot start. Its output is discarded, or its
// standard output goes to a pipe whose reading end is put in `stdout_fd` (the caller closes it).
pid_t spawn(const std::vector<std::string>& argv, int netns_fd = -1, int* stdout_fd = nullptr);

// The words of `argv` joined by spaces, as a diagnosis shows the command.
std::string command_line(const std::vector<std::string>& argv);

// A failed command as a diagnosis names it: the command line, its exit status and its stderr.
std::string describe_failure(const std::vector<std::string>& argv, const RunResult& result);

}  // namespace tarnwick::test_support
