#pragma once
// A network namespace of the test's own (named after the test process), with its loopback up,
// and the means to run programs and open connections inside it. Everything in it is killed and
// the namespace removed when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // Starts a program inside the namespace with the test's environment; output is discarded.
  pid_t spawn(const std::vector<std::string>& argv) const;
  // Runs a program inside the namespace to its end, capturing its output.
  RunResult run(const std::vector<std::string>& argv) const;
  // A TCP connection from inside the namespace to 127.0.0.1:port, or -1.
  int connect_loopback(std::uint16_t port) const;

 private:
  std::string name_;
  int fd_ = -1;
};

// Runs a program in the test's own namespace, capturing its output.
RunResult run_here(const std::vector<std::string>& argv);

}  // namespace tarnwick::test
