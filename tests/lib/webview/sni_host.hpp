#pragma once
// A small StatusNotifier host for tests: it owns org.kde.StatusNotifierWatcher on the session
// bus, takes the registration of an item, reads the item's properties and its menu over
// com.canonical.dbusmenu, and sends the host's events (menu clicks, Activate, SecondaryActivate).
// It runs on a thread of its own with its own bus connection, so the program that shows the item
// may run in this same process, serving its objects from the main thread.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test_gui {

struct SniItem {
  std::string service;  // bus name of the item's owner
  std::string path;     // object path of the item
};

struct SniMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string type;  // "" for a plain item, "separator" for a separator
};

class SniHost {
 public:
  SniHost();  // ok() tells whether the watcher name was taken
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  bool ok() const;
  // The items registered so far, first first.
  std::vector<SniItem> items() const;

  // Each runs on the host's thread; the future holds the answer, or none when the call failed.
  std::future<std::optional<std::string>> string_property(SniItem item, std::string name);
  std::future<std::optional<std::vector<SniMenuEntry>>> menu(SniItem item);
  std::future<bool> click(SniItem item, int entry_id);
  // "Activate" or "SecondaryActivate" at (0, 0).
  std::future<bool> activate(SniItem item, std::string method);

  struct State;  // the host's thread, connection and registrations (sni_host.cpp)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::test_gui
