#pragma once
// The road a new user takes through the client's page on the demo system: the page's start-up
// ends, sign-in with "remember me", Connect, traffic through the tunnel, the counters, plans,
// account, the kill-switch option, Disconnect, sign-out, sign-in with the account without a plan,
// whose plans offer Subscribe, quit. Written once here for everything that walks
// it: the run command without a display and the demo check (through tarnwick-demo-road), the
// end-to-end test and the system benchmark (each step on its own, with their own checks between).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::demo {

struct Account {
  std::string email;
  std::string password;
};

// What a step needs of whoever walks the road.
class RoadDriver {
 public:
  virtual ~RoadDriver() = default;
  // Runs `script` (the body of an async function) in the page once: its value, or none.
  virtual std::optional<nlohmann::json> run(const std::string& script) = 0;
  // Runs `script` again until its value is true, at most `seconds`.
  virtual bool until(const std::string& script, int seconds) = 0;
  // Sends a few packets from the pc through the tunnel to the VPN server; true when answered.
  virtual bool send_traffic() = 0;
};

// One step: `act` changes the page (empty: nothing to do), then `done` must become true within
// `seconds` (empty: nothing to wait for). Both scripts may read `account` ({email, password}): the
// demo account with a plan, or for a step `without_plan` the one without. A traffic step sends
// packets through the tunnel instead of acting on the page.
struct RoadStep {
  std::string name;  // how a caller picks the step
  std::string what;  // the line printed for it
  std::string act;
  std::string done;
  int seconds = 0;
  bool traffic = false;
  bool without_plan = false;
};

// Every step, in the road's order.
const std::vector<RoadStep>& road();
// The step called `name`; the program has a fault when there is none, so it ends there.
const RoadStep& road_step(std::string_view name);

// The step's act: its value, or none when it did not run (or has nothing to do).
std::optional<nlohmann::json> act(RoadDriver& driver, const RoadStep& step, const Account& account);
// Waits for the step's state; true when it came.
bool reached(RoadDriver& driver, const RoadStep& step, const Account& account);
// Acts, then waits: true when the step's state came (for a traffic step, when it was answered).
bool take(RoadDriver& driver, const RoadStep& step, const Account& account);

}  // namespace tarnwick::demo
