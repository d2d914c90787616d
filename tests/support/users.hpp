#pragma once
// Real second users for tests about who is behind a connection: an account made with useradd and
// always removed with userdel, and a client that runs as such a user in a child process inside a
// network namespace.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/child.hpp"

namespace tarnwick::test_support {

class ScopedUser {
 public:
  explicit ScopedUser(const std::string& tag);  // ok() says whether it was made
  ~ScopedUser();
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  bool ok() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// Connects to 127.0.0.1:`port` inside the namespace `netns_fd` as `uid`/`gid` (in a child that
// drops to them first), sends `line` and returns everything the server wrote until it closed the
// connection; nothing when the child could not connect or no answer came within `timeout`. Safe
// to call from several threads at once: a child keeps none of the descriptors of the others.
std::optional<std::string> exchange_as(uid_t uid, gid_t gid, int netns_fd, std::uint16_t port,
                                       const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `work` in a child that has become `uid`/`gid` inside `netns_fd` (with the test's
// environment) and returns the text it answered; nothing when the child could not become the
// user or no answer came within `timeout`. For a test with no other thread: the child runs
// library code, which may allocate.
std::optional<std::string> answer_as(uid_t uid, gid_t gid, int netns_fd,
                                     const std::function<std::string()>& work,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child running as `uid`/`gid` in `netns_fd` that holds `count` connections to the port open
// without sending anything, until the object goes. held() is how many it got.
class HeldConnections {
 public:
  HeldConnections(uid_t uid, gid_t gid, int netns_fd, std::uint16_t port, int count);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  int held() const { return held_; }

 private:
  void release();

  int control_ = -1;
  Child child_;
  int held_ = 0;
};

}  // namespace tarnwick::test_support
