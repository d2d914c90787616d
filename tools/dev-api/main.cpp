// tarnwick-dev-api: the service's REST API, checkout page and update files for development and
// the end-to-end test, over HTTPS with a development certificate. Never part of the client.
//
// What it simulates, as the provider's servers answer the client:
//   - the REST API at /api/v1/index.php?action=...: accounts in memory, sign-in, sessions, plans,
//     checkout, cancellation, password change, deletion. An account's record is the provider's:
//     `subscription` "none", "active" or "cancelled", `subscription_end` a date (YYYY-MM-DD), and
//     `wg_ip` the tunnel address reserved with the first subscription, while `has_config` turns
//     true once a WireGuard configuration was generated (its key pair becomes a peer of the VPN
//     server through `wg set`);
//   - the checkout page that settles a payment at once (/checkout.php);
//   - the update files under /updates/: latest.json offers nothing newer than this release until
//     a test publishes a manifest (and its signed package) in the --updates folder.
// Not simulated: e-mail verification, real payments, more than one VPN server.
//
//   tarnwick-dev-api --listen 10.77.0.2:443 --cert server.pem --key server.key
//       --web-domain tarnwick.test --wg-interface tws0 --server-public-key <base64>
//       --endpoint 10.77.0.2:51820 --allowed-ips 10.66.0.0/24 [--updates DIR]
//       [--demo-email demo@tarnwick.test] [--demo-email-without-plan new@tarnwick.test]
//   The demo accounts' password is read from TARNWICK_DEMO_PASSWORD: the first account has an
//   active plan, the second none, so that its checkout can be tried.
//
// It prints "listening on <host>:<port>" once it serves, then one line per request (action and
// outcome, never a body or a token), and ends on SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/dev-api/routes.hpp"

namespace {

using namespace tarnwick::dev_api;

std::mutex log_mutex;

void log_line(const std::string& text) {
  std::lock_guard lock(log_mutex);
  std::cout << text << std::endl;
}

// The manifest a test published in the updates folder, if any.
std::optional<std::string> published_manifest(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(folder) / "latest.json", std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string outcome(const ApiReply& reply) { return reply.code.empty() ? "ok" : reply.code; }

int usage(const std::string& problem) {
  std::cerr << "tarnwick-dev-api: " << problem << "\n"
            << "usage: tarnwick-dev-api --listen HOST:PORT --cert FILE --key FILE --web-domain HOST[:PORT]\n"
               "         --server-public-key KEY --endpoint HOST:PORT --allowed-ips PREFIXES\n"
               "         [--wg-interface NAME] [--tunnel-prefix A.B.C] [--updates DIR] [--demo-email EMAIL]\n"
               "         [--demo-email-without-plan EMAIL]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {{"--tunnel-prefix", "10.66.0"}};
  const std::vector<std::string> known = {"--listen",
                                          "--cert",
                                          "--key",
                                          "--web-domain",
                                          "--server-public-key",
                                          "--endpoint",
                                          "--allowed-ips",
                                          "--wg-interface",
                                          "--tunnel-prefix",
                                          "--updates",
                                          "--demo-email",
                                          "--demo-email-without-plan"};
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) return usage("unknown option " + name);
    if (i + 1 >= argc) return usage("missing value of " + name);
    options[name] = argv[i + 1];
  }
  for (const char* required : {"--listen", "--cert", "--key", "--web-domain", "--server-public-key",
                               "--endpoint", "--allowed-ips"}) {
    if (!options.contains(required)) return usage(std::string("missing ") + required);
  }
  const auto& listen = options["--listen"];
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen needs HOST:PORT");
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return usage("bad port in --listen");
  if (sodium_init() < 0) {
    std::cerr << "tarnwick-dev-api: libsodium failed to start\n";
    return 1;
  }

  // Signals are taken by one thread that stops the server; the others never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Store store(options["--tunnel-prefix"]);
  WireguardPeers peers(options.contains("--wg-interface") ? options["--wg-interface"] : "");
  Routes routes(store, peers,
                ServerSettings{options["--web-domain"], options["--server-public-key"], options["--endpoint"],
                               options["--allowed-ips"], TW_RELEASED_VERSION});

  const struct {
    const char* option;
    const char* name;
    const char* subscription;
  } demo_accounts[] = {{"--demo-email", "Démo", "active"}, {"--demo-email-without-plan", "Nouveau", "none"}};
  for (const auto& demo : demo_accounts) {
    if (!options.contains(demo.option)) continue;
    const char* password = std::getenv("TARNWICK_DEMO_PASSWORD");
    if (password == nullptr)
      return usage(std::string(demo.option) + " needs TARNWICK_DEMO_PASSWORD in the environment");
    auto account = store.create(demo.name, options[demo.option], password, demo.subscription);
    if (!account) {
      std::cerr << "tarnwick-dev-api: demo account " << options[demo.option] << ": "
                << account.error().message << "\n";
      return 1;
    }
  }

  httplib::SSLServer server(options["--cert"].c_str(), options["--key"].c_str());
  if (!server.is_valid()) {
    std::cerr << "tarnwick-dev-api: cannot use the certificate or key\n";
    return 1;
  }
  server.set_payload_max_length(1 << 20);
  const auto api = [&](const httplib::Request& req, httplib::Response& res) {
    ApiRequest request{req.method, req.get_param_value("action"), req.body,
                       req.get_header_value("Authorization")};
    const ApiReply reply = routes.handle(request);
    log_line(req.method + " " + request.action + " -> " + outcome(reply));
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  server.Get("/api/v1/index.php", api);
  server.Post("/api/v1/index.php", api);
  const auto checkout = [&](const httplib::Request& req, httplib::Response& res) {
    const ApiReply reply = routes.checkout_page(req.get_param_value("ref"), req.method == "POST");
    log_line(req.method + " checkout -> " + std::to_string(reply.status));
    res.status = reply.status;
    res.set_content(reply.body, "text/html; charset=utf-8");
  };
  server.Get("/checkout.php", checkout);
  server.Post("/checkout.php", checkout);
  const std::string updates = options.contains("--updates") ? options["--updates"] : "";
  if (!updates.empty() && !server.set_mount_point("/updates", updates)) {
    std::cerr << "tarnwick-dev-api: no folder " << updates << "\n";
    return 1;
  }
  server.Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    const ApiReply reply = routes.update_manifest(published_manifest(updates));
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (req.path.rfind("/updates/", 0) == 0)
      log_line("GET " + req.path + " -> " + std::to_string(res.status));
  });

  if (!server.bind_to_port(host, port)) {
    std::cerr << "tarnwick-dev-api: cannot listen on " << listen << "\n";
    return 1;
  }
  // The server drops a stop that comes before its accept loop runs, so a signal taken that early
  // waits for the loop (or for the serving to have ended otherwise).
  std::atomic<bool> served{false};
  std::jthread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    while (!server.is_running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  log_line("listening on " + listen);
  server.listen_after_bind();
  served = true;
  // A stop that came from elsewhere than a signal leaves the waiting thread: wake it.
  pthread_kill(stopper.native_handle(), SIGTERM);
  return 0;
}
