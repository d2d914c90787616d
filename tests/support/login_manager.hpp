#pragma once
// A stand-in for the login manager on a bus of the test's own: a private dbus-daemon (with a
// configuration of its own, in a folder of its own) on which one connection owns the login
// manager's name and announces sleeps as it does, with PrepareForSleep. While the object lives
// DBUS_SYSTEM_BUS_ADDRESS names that bus, for the test and the programs it starts; then the
// variable gets its earlier value back, the daemon ends and the folder goes.
#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

class FakeLoginManager {
 public:
  FakeLoginManager();
  ~FakeLoginManager();
  FakeLoginManager(const FakeLoginManager&) = delete;
  FakeLoginManager& operator=(const FakeLoginManager&) = delete;

  // Whether the bus runs and the login manager's name is ours.
  bool ok() const { return login_manager_ != nullptr && impostor_ != nullptr; }
  const std::string& address() const { return address_; }

  // Waits, within `bound`, until `count` connections listen for PrepareForSleep.
  bool wait_for_listeners(std::size_t count, std::chrono::milliseconds bound) const;
  // The login manager's signal: the machine goes to sleep (true) or has woken (false). False when
  // it could not be sent.
  bool announce(bool going_to_sleep) const;
  // The same signal from another connection on the bus, which does not own the name.
  bool announce_as_impostor(bool going_to_sleep) const;

 private:
  TempDir folder_;
  std::string address_;
  Child daemon_;
  ScopedEnv bus_variable_;
  GDBusConnection* login_manager_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
};

}  // namespace tarnwick::test_support
