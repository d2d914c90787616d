// Another user who holds the service's port while the service does not run gets nothing from the
// client: not the request token, not a configuration. The client asks the kernel who listens
// before it sends a byte, and answers as if no service were there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "client/commands/connection.hpp"
#include "client/commands/settings.hpp"
#include "client/service_link/request_client.hpp"
#include "client/service_link/service_start.hpp"
#include "tests/client/api/support.hpp"
#include "tests/support/child.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/users.hpp"

using namespace std::chrono_literals;

namespace tarnwick::commands {
namespace {

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

const std::string kConnected = R"({"ok":true,"error":null,"connected":true,"rx":123,"tx":456})"
                               "\n";
const std::string kZeros = R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"error":null})";

// A child that, as `user`, listens on 127.0.0.1:48921, takes every connection, keeps what it is
// sent and answers with an invented connected tunnel. When stopped it reports how many
// connections it took and how many bytes came over them.
class Squatter {
 public:
  explicit Squatter(const test_support::ScopedUser& user) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(report_) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(report_[0]);
      if (::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
      serve(ready[1]);
    }
    child_ = test_support::Child(pid, test_support::Child::by_signal(SIGTERM));
    ::close(ready[1]);
    ::close(report_[1]);
    char byte = 0;
    listening_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Squatter() { stop(); }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool listening() const { return listening_; }

  struct Taken {
    int connections = 0;
    long bytes = 0;
  };
  Taken stop() {
    // Once stopped, what it took is known already.
    if (!child_.started() || report_[0] < 0) return taken_;
    child_.stop();
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(report_[0], buffer, sizeof buffer)) > 0;)
      report.append(buffer, static_cast<std::size_t>(n));
    ::close(report_[0]);
    report_[0] = -1;
    std::istringstream lines(report);
    for (long bytes = 0; lines >> bytes;) {
      ++taken_.connections;
      taken_.bytes += bytes;
    }
    return taken_;
  }

 private:
  [[noreturn]] void serve(int ready) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(48921);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready, "r", 1);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      const timeval patience{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      long bytes = 0;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        bytes += n;
        if (buffer[n - 1] == '\n') break;
      }
      ::send(fd, kConnected.data(), kConnected.size(), MSG_NOSIGNAL);
      ::close(fd);
      const std::string line = std::to_string(bytes) + "\n";
      (void)!::write(report_[1], line.data(), line.size());
    }
  }

  test_support::Child child_;
  int report_[2] = {-1, -1};
  bool listening_ = false;
  Taken taken_;
};

class ConnectionSquatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a real second user";
    ASSERT_TRUE(test::PrivateNetwork::ready());
    ASSERT_TRUE(user_.ok());
    ASSERT_TRUE(squatter_.listening());
    app_.state().manage(AppSettings{places_});
  }
  using Command = asio::awaitable<CommandResult> (*)(webview::AppHandle, const platform::Places&);
  CommandResult run(Command command) { return app_.runtime().block_on(command(app_, places_)); }
  // The API test's profile, with the service's ProgramData and no sc to start a service with: the
  // probes alone decide.
  platform::Places client_places() const {
    auto places = api_.profile.places();
    places.program_data = folders_.programdata();
    places.system32 = no_tools_.path();
    return places;
  }

  test::Profile profile_;
  test_support::ServiceFolders folders_{"tw-squatter"};
  test_support::TempDir no_tools_{"tw-squatter-tools"};
  test_support::ScopedUser user_{"sq"};
  Squatter squatter_{user_};
  test::ApiTest api_;
  const platform::Places places_ = client_places();
  webview::AppHandle app_;
};

TEST_F(ConnectionSquatterTest, AListenerOfAnotherUserIsNoServiceAndIsSentNothing) {
  const std::string held = "le port du service est tenu par un autre compte";
  std::string cause;
  const auto reply = service_link::send_request(places_, request_protocol::StatusRequest{}, 1s, &cause);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(cause, held);  // what the code alone does not say
  EXPECT_EQ(run(vpn_status), CommandResult("false"));
  EXPECT_EQ(run(vpn_stats), CommandResult(kZeros));
  const auto app_log = [this] { return test_support::read_file(api_.profile.tarnwick_dir() / "app.log"); };
  EXPECT_EQ(app_log(), "");  // the status polls leave the log alone
  EXPECT_EQ(run(vpn_disconnect),
            CommandResult(std::unexpected(std::string("service Tarnwick indisponible"))));
  // The page is told the service is not there; the client's log keeps why.
  auto logged = app_log();
  EXPECT_TRUE(logged.starts_with("[") && logged.ends_with("s] " + held + "\n")) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  cause.clear();
  EXPECT_FALSE(service_link::ensure_service(places_, &cause));
  EXPECT_EQ(cause, held);
  EXPECT_NE(folders_.service_log().find("service toujours injoignable après démarrage"), std::string::npos);
  EXPECT_EQ(run(service_ensure), CommandResult("false"));
  logged = app_log();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_TRUE(logged.ends_with("s] " + held + "\n")) << logged;

  const auto taken = squatter_.stop();
  EXPECT_GT(taken.connections, 0) << "the client never reached the port";
  EXPECT_EQ(taken.bytes, 0);
}

}  // namespace
}  // namespace tarnwick::commands
