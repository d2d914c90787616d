// tarnwick-demo-road: walks the road through the page of the demo's client, printing one line per
// step ("  ok    ..." or "  FAIL  ..."); exit 0 when every step worked. Run as root in the pc
// namespace (the page driver's socket is the client user's, the ping goes through the tunnel):
//   tarnwick-demo-road [--through STEP] DEMO_FILE
// DEMO_FILE is the running demo's description that the run command writes (root's alone): the
// two accounts' e-mail addresses and their password, the page driver's socket, the VPN server's
// tunnel address.
// With --through the road ends after that step (the demo check stops with the tunnel up).
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process/process.hpp"
#include "tools/demo-road/road.hpp"
#include "tools/page-drive/page_socket.hpp"

namespace {

using nlohmann::json;
using namespace tarnwick;

class SocketDriver : public demo::RoadDriver {
 public:
  SocketDriver(std::string socket, std::string tunnel_server)
      : socket_(std::move(socket)), tunnel_server_(std::move(tunnel_server)) {}

  std::optional<json> run(const std::string& script) override {
    auto reply = page_drive::drive(socket_, script, std::nullopt);
    if (!reply || !reply->value("ok", false)) return std::nullopt;
    return reply->value("value", json());
  }

  bool until(const std::string& script, int seconds) override {
    return page_drive::is_true(page_drive::drive(socket_, script, seconds));
  }

  bool send_traffic() override {
    auto ping = platform::find_host_program("ping");
    if (!ping) return false;
    auto result = platform::run_captured(*ping, {"-c", "3", "-W", "2", tunnel_server_});
    return result && result->exit_code == 0;
  }

 private:
  std::string socket_;
  std::string tunnel_server_;
};

int usage() {
  std::cerr << "usage: tarnwick-demo-road [--through STEP] DEMO_FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string through;
  int first = 1;
  if (argc == 4 && std::string(argv[1]) == "--through") {
    through = argv[2];
    first = 3;
  } else if (argc != 2) {
    return usage();
  }
  std::ifstream in(argv[first]);
  const json demo = json::parse(in, nullptr, false);
  if (!demo.is_object() || !demo.contains("email") || !demo.contains("email_without_plan") ||
      !demo.contains("password") || !demo.contains("socket") || !demo.contains("tunnel_server")) {
    std::cerr << "tarnwick-demo-road: " << argv[first] << " does not describe a running demo\n";
    return 2;
  }
  const demo::Account account{demo["email"], demo["password"]};
  const demo::Account without_plan{demo["email_without_plan"], demo["password"]};
  SocketDriver driver(demo["socket"], demo["tunnel_server"]);
  bool all = true;
  for (const demo::RoadStep& step : demo::road()) {
    const bool ok = demo::take(driver, step, step.without_plan ? without_plan : account);
    std::cout << (ok ? "  ok    " : "  FAIL  ") << step.what << std::endl;
    all = all && ok;
    if (step.name == through) break;
  }
  return all ? 0 : 1;
}
