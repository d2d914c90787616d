#pragma once
// Test support: network namespaces of our own, entered by the calling thread, and programs run
// with an argument vector (no shell). Every namespace is deleted again by its destructor.
#include <string>
#include <vector>

namespace tarnwick::testing {

// Runs a program found on PATH; returns its exit status (-1 if it could not run), with stdout and
// stderr together in `output` when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A unique name for this process: prefix, pid and tag.
std::string unique_name(const std::string& tag);

class Netns {
 public:
  explicit Netns(std::string name);  // `ip netns add`, loopback up; ok() says whether it worked
  ~Netns();                          // `ip netns del`
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs `ip -n <name> <args...>`; true on exit status 0.
  bool ip(const std::vector<std::string>& args) const;
  // The namespace's ruleset as `nft list ruleset` prints it.
  std::string ruleset() const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace until destroyed; sockets opened meanwhile stay there.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

}  // namespace tarnwick::testing
