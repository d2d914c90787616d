// The real tarnwick-service in a namespace of the test's own, with real second users: whatever
// another user puts in their own profile, the user whose client it is keeps being served, and no
// request waits on that user's file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "client/service_link/request_client.hpp"
#include "tests/service/tunnel/service_checks.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/topology.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::test_support;

namespace {

constexpr std::uint16_t kPort = 48921;
const std::string kAliceToken = "a11ce000000000000000000000000000000000000000000000000000000a11ce";
const std::string kMalloryToken = "ba11e000000000000000000000000000000000000000000000000000000ba11e";
using tarnwick::test_support::replies::kAuthFailed;
// What a user who is let in is answered while no tunnel is up.
const std::string& kServed = tarnwick::test_support::replies::kDown;

std::string line_for(const std::string& auth, const std::string& request) {
  return "{\"auth\":\"" + auth + "\",\"request\":" + request + "}\n";
}
std::string status_line(const std::string& auth) { return line_for(auth, "\"Status\""); }

fs::path token_in(const fs::path& users, const ScopedUser& user) {
  return users / user.name() / ".config" / "Tarnwick" / "ipc_token";
}

// The profile's folders down to the token's, owned by the user as a client would have made them.
void make_profile_folders(const fs::path& users, const ScopedUser& user) {
  fs::create_directories(token_in(users, user).parent_path());
  for (fs::path p = token_in(users, user).parent_path(); p != users; p = p.parent_path()) {
    ::chown(p.c_str(), user.uid(), user.gid());
    ::chmod(p.c_str(), 0700);
  }
}

void write_owned_file(const fs::path& users, const fs::path& file, const std::string& content,
                      const ScopedUser& user) {
  make_profile_folders(users, user);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ::chown(file.c_str(), user.uid(), user.gid());
  ::chmod(file.c_str(), 0600);
}

class HostileUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: real users and a namespace";
    ASSERT_TRUE(netns_.ok());
    ASSERT_TRUE(alice_.ok() && mallory_.ok());
    ASSERT_FALSE(root_.empty());
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(users_);
    write_owned(token_of(alice_), kAliceToken, alice_);
    const fs::path bin = tarnwick::test_support::build_bin();
    ASSERT_TRUE(fs::exists(bin / "tarnwick-service")) << bin;
    // With the soft descriptor limit a service manager usually hands a service.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    service_ = Child(netns_.spawn({"prlimit", "--nofile=1024:" + std::to_string(files.rlim_max),
                                   (bin / "tarnwick-service").string(), "--foreground"}));
    ASSERT_GT(service_.pid(), 0);
    ASSERT_TRUE(eventually([&] { return as(alice_, kAliceToken) == kServed; }, 10s, 25ms))
        << "service not up";
  }
  void TearDown() override { service_.stop(); }

  fs::path profile_of(const ScopedUser& user) const { return users_ / user.name(); }
  fs::path token_of(const ScopedUser& user) const { return token_in(users_, user); }
  void make_folders(const ScopedUser& user) const { make_profile_folders(users_, user); }
  void write_owned(const fs::path& file, const std::string& content, const ScopedUser& user) const {
    write_owned_file(users_, file, content, user);
  }

  std::optional<std::string> as(const ScopedUser& user, const std::string& auth) const {
    return exchange_as(user.uid(), user.gid(), netns_.fd(), kPort, status_line(auth));
  }
  std::string log() const { return folders_.service_log(); }

  Netns netns_{"hostile"};
  ScopedUser alice_{"a"};
  ScopedUser mallory_{"m"};
  ServiceFolders folders_{"tw-hostile"};
  const fs::path root_ = folders_.root();
  const fs::path users_ = folders_.users();
  Child service_;
};

TEST_F(HostileUserTest, WhatAnotherUserKeepsInTheirProfileNeverTakesTheDoorFromTheRealUser) {
  const fs::path secret = root_ / "root-only";
  std::ofstream(secret) << "root-only-secret";
  ::chmod(secret.c_str(), 0600);

  const struct {
    const char* what;
    std::function<void(const fs::path& token)> make;
    std::string presented;  // what Mallory's client sends
    std::string reply;      // what Mallory gets
  } rows[] = {
      {"her own token, written after Alice's",
       [&](const fs::path& t) {
         write_owned(t, kMalloryToken, mallory_);
         const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
         ::utimensat(AT_FDCWD, t.c_str(), later, 0);
       },
       kMalloryToken, kServed},
      {"Alice's token, presented by Mallory",
       [&](const fs::path& t) { write_owned(t, kMalloryToken, mallory_); }, kAliceToken, kAuthFailed},
      {"a link to Alice's token", [&](const fs::path& t) { fs::create_symlink(token_of(alice_), t); },
       kAliceToken, kAuthFailed},
      {"a link to a file only root can read", [&](const fs::path& t) { fs::create_symlink(secret, t); },
       "root-only-secret", kAuthFailed},
      {"a hard link to Alice's token", [&](const fs::path& t) { fs::create_hard_link(token_of(alice_), t); },
       kAliceToken, kAuthFailed},
      {"a named pipe nobody writes to",
       [&](const fs::path& t) {
         ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0);
         ::chown(t.c_str(), mallory_.uid(), mallory_.gid());
       },
       kMalloryToken, kAuthFailed},
      {"a folder",
       [&](const fs::path& t) {
         fs::create_directory(t);
         ::chown(t.c_str(), mallory_.uid(), mallory_.gid());
       },
       kMalloryToken, kAuthFailed},
      {"a device that never ends",
       [&](const fs::path& t) {
         ASSERT_EQ(::mknod(t.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
         ::chown(t.c_str(), mallory_.uid(), mallory_.gid());
       },
       kMalloryToken, kAuthFailed},
      {"a huge file that starts with her token",
       [&](const fs::path& t) {
         write_owned(t, kMalloryToken + "\n", mallory_);
         fs::resize_file(t, 1ull << 30);
       },
       kMalloryToken, kAuthFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(profile_of(mallory_));
    make_folders(mallory_);
    row.make(token_of(mallory_));
    EXPECT_EQ(as(mallory_, row.presented), row.reply);
    EXPECT_EQ(as(alice_, kAliceToken), kServed);
    EXPECT_EQ(as(alice_, kMalloryToken), kAuthFailed);  // each user's own token, never another's
  }
}

TEST_F(HostileUserTest, LinksInAProfileLeadOnlyWhereItsUserCouldGoHimself) {
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path her_token = elsewhere / ".config" / "Tarnwick" / "ipc_token";
  const struct {
    const char* what;
    fs::path link;
    fs::path target;
    bool hers;  // whether the folder the link leads to is Mallory's own, or root's alone
    std::string presented;
    std::string reply;
  } rows[] = {
      {"the profile folder, to a folder of hers", profile_of(mallory_), elsewhere, true, kMalloryToken,
       kServed},
      {"the Tarnwick folder, to a folder of hers", token_of(mallory_).parent_path(), her_token.parent_path(),
       true, kMalloryToken, kServed},
      {"the profile folder, to a folder only root can enter", profile_of(mallory_), elsewhere, false,
       kMalloryToken, kAuthFailed},
      {"the Tarnwick folder, to Alice's", token_of(mallory_).parent_path(), token_of(alice_).parent_path(),
       true, kAliceToken, kAuthFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(profile_of(mallory_));
    fs::remove_all(elsewhere);
    fs::create_directories(her_token.parent_path());
    std::ofstream(her_token) << kMalloryToken;
    ::chown(her_token.c_str(), mallory_.uid(), mallory_.gid());
    for (fs::path p = her_token.parent_path(); p != root_; p = p.parent_path()) {
      ::chown(p.c_str(), row.hers ? mallory_.uid() : 0, row.hers ? mallory_.gid() : 0);
      ::chmod(p.c_str(), 0700);
    }
    fs::create_directories(row.link.parent_path());
    for (fs::path p = row.link.parent_path(); p != users_; p = p.parent_path())
      ::chown(p.c_str(), mallory_.uid(), mallory_.gid());
    fs::create_directory_symlink(row.target, row.link);
    EXPECT_EQ(as(mallory_, row.presented), row.reply);
    EXPECT_EQ(as(alice_, kAliceToken), kServed);
  }
}

// A token file the service would never take as Alice's, though she may read it (tokens are left
// readable by all): her client does not send it, makes a token of her own in its place, and is
// served with that.
TEST_F(HostileUserTest, AClientWhoseTokenFileIsAnotherUsersMakesItsOwn) {
  const auto readable_to_all = [&](const fs::path& file) {
    ::chmod(file.c_str(), 0444);
    for (fs::path p = file.parent_path(); p != users_; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  };
  const struct {
    const char* what;
    std::function<void()> place;
  } rows[] = {
      {"a link to Mallory's token",
       [&] {
         write_owned(token_of(mallory_), kMalloryToken, mallory_);
         readable_to_all(token_of(mallory_));
         fs::create_symlink(token_of(mallory_), token_of(alice_));
       }},
      {"a file of Mallory's in Alice's folder",
       [&] {
         std::ofstream(token_of(alice_)) << kMalloryToken;
         ::chown(token_of(alice_).c_str(), mallory_.uid(), mallory_.gid());
         readable_to_all(token_of(alice_));
       }},
  };
  // Alice's client sees the folders the service's are named by.
  const auto client_places = tarnwick::platform::places_from_environment();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(token_of(alice_));
    row.place();
    const auto answer = answer_as(alice_.uid(), alice_.gid(), netns_.fd(), [&client_places] {
      const auto reply = tarnwick::service_link::send_request(
          client_places, tarnwick::request_protocol::StatusRequest{}, 5s);
      if (!reply) return reply.error();
      return reply->ok ? std::string("served") : "refused: " + reply->error.value_or("");
    });
    EXPECT_EQ(answer, "served");
    struct stat made {};
    ASSERT_EQ(::lstat(token_of(alice_).c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_uid, alice_.uid());
    const std::string fresh = read_file(token_of(alice_));
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{64}"))) << fresh;
    EXPECT_EQ(as(alice_, fresh), kServed);
  }
  EXPECT_EQ(read_file(token_of(mallory_)), kMalloryToken);
  EXPECT_EQ(as(mallory_, kMalloryToken), kServed);
}

TEST_F(HostileUserTest, AnotherUsersFloodOfIdleConnectionsLeavesTheDoorOpen) {
  const HeldConnections flood(mallory_.uid(), mallory_.gid(), netns_.fd(), kPort, 300);
  ASSERT_EQ(flood.held(), 300);  // connected; those past the cap are closed by the service
  EXPECT_EQ(as(alice_, kAliceToken), kServed);
  EXPECT_TRUE(
      eventually([&] { return log().find("trop de connexions simultanées") != std::string::npos; }, 5s));
  std::size_t lines = 0;
  for (auto at = log().find("trop de connexions"); at != std::string::npos;
       at = log().find("trop de connexions", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log();
}

TEST_F(HostileUserTest, UsersHoldingTheirWholeCapLeaveTheDoorOpenToAnother) {
  constexpr int kUsers = 16;
  constexpr int kCap = 64;
  std::vector<std::unique_ptr<ScopedUser>> crowd;
  std::vector<std::unique_ptr<HeldConnections>> floods;
  for (int i = 0; i < kUsers; ++i) {
    crowd.push_back(std::make_unique<ScopedUser>("c"));
    ASSERT_TRUE(crowd.back()->ok());
    floods.push_back(std::make_unique<HeldConnections>(crowd.back()->uid(), crowd.back()->gid(), netns_.fd(),
                                                       kPort, kCap));
    ASSERT_EQ(floods.back()->held(), kCap);
  }
  ASSERT_TRUE(eventually([&] { return descriptor_count(service_.pid()) >= kUsers * kCap; }, 30s, 50ms))
      << descriptor_count(service_.pid());
  EXPECT_EQ(as(alice_, kAliceToken), kServed);
  // The service took every descriptor it may hold, not just the soft limit it was given.
  const std::string limits = read_file("/proc/" + std::to_string(service_.pid()) + "/limits");
  std::smatch files;
  ASSERT_TRUE(std::regex_search(limits, files, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << limits;
  EXPECT_EQ(files[1], files[2]);
}

// Users without a token, each with as many connections at once as the service lets one user
// hold, each sending lines of opening brackets as long as a request line may be: what the
// service holds at its peak grows by little more than the lines in flight (4 MiB a user), and
// the user whose client it is keeps being served meanwhile.
TEST_F(HostileUserTest, LongLinesOfUsersWithoutATokenCostTheServiceLittleMemory) {
  constexpr int kConnections = 64;  // one user's cap
  constexpr int kLinesEach = 5;
  const std::string line = std::string(65535, '[') + "\n";
  const std::string invalid = tarnwick::test_support::replies::kInvalid;
  ScopedUser second{"n"};
  ScopedUser third{"o"};
  ASSERT_TRUE(second.ok() && third.ok());

  // Every connection of `users` at once, each sending its lines one after the other; how many
  // lines were not refused as invalid.
  const auto flood = [&](std::vector<const ScopedUser*> users) {
    std::atomic<int> unexpected{0};
    std::vector<std::jthread> clients;
    for (const ScopedUser* user : users) {
      for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, user] {
          for (int i = 0; i < kLinesEach; ++i) {
            if (exchange_as(user->uid(), user->gid(), netns_.fd(), kPort, line, 60s) != invalid) ++unexpected;
          }
        });
      }
    }
    // Served while the flood goes on.
    EXPECT_EQ(as(alice_, kAliceToken), kServed);
    clients.clear();
    return unexpected.load();
  };
  const auto peak_kib = [&] { return status_value(service_.pid(), "VmHWM:"); };

  const long at_start = peak_kib();
  EXPECT_EQ(flood({&mallory_}), 0);
  const long after_one = peak_kib();
  EXPECT_EQ(flood({&mallory_, &second, &third}), 0);
  const long after_three = peak_kib();
  RecordProperty("peak_kib", std::to_string(at_start) + " " + std::to_string(after_one) + " " +
                                 std::to_string(after_three));
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer pads every block and holds freed ones in quarantine, so there the service's
  // peak tells nothing of what a line costs; the flood and its answers are still checked.
  constexpr long kBoundPerUserKib = 48 * 1024;
  EXPECT_LE(after_one - at_start, kBoundPerUserKib);
  EXPECT_LE(after_three - at_start, 3 * kBoundPerUserKib);
#endif
  EXPECT_EQ(as(alice_, kAliceToken), kServed);
}

TEST_F(HostileUserTest, ABurstOfTwoUsersConnectionsIsServedEachAsItsOwnUser) {
  write_owned(token_of(mallory_), kMalloryToken, mallory_);
  // The service is held still while the clients connect, so it takes them all in one burst.
  ASSERT_EQ(::kill(service_.pid(), SIGSTOP), 0);
  struct Client {
    const ScopedUser* user;
    std::string presented;
    std::string expected;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back({&alice_, kAliceToken, kServed});
    clients.push_back({&mallory_, kMalloryToken, kServed});
    clients.push_back({&mallory_, kAliceToken, kAuthFailed});
    clients.push_back({&alice_, kMalloryToken, kAuthFailed});
  }
  // Sockets made here with each user's uid as the file system uid belong to that user, and
  // connect while the service is stopped: the kernel queues them for its next accept.
  std::vector<int> fds;
  netns_.inside([&] {
    for (const auto& client : clients) {
      const auto previous = static_cast<uid_t>(::setfsuid(client.user->uid()));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setfsuid(previous);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const timeval patience{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = status_line(client.presented);
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
      fds.push_back(fd);
    }
    return 0;
  });
  ::kill(service_.pid(), SIGCONT);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fds[i], buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[i]);
    EXPECT_EQ(reply, clients[i].expected) << "client " << i << " as " << clients[i].user->name();
  }
}

// The real service with a real tunnel to wireguard-go: the tunnel is the business of the user who
// connected it alone.
class OwnedTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: real users and namespaces";
    ASSERT_TRUE(topology_.ok());
    ASSERT_TRUE(alice_.ok() && mallory_.ok());
    // The service reads each token with its user's own rights: the scratch root must let them in.
    ::chmod(topology_.folders().root().c_str(), 0755);
    const fs::path users = topology_.folders().users();
    write_owned_file(users, token_in(users, alice_), kAliceToken, alice_);
    write_owned_file(users, token_in(users, mallory_), kMalloryToken, mallory_);
    pc_ = ::open(("/run/netns/" + topology_.pc()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pc_, 0);
    ASSERT_TRUE(topology_.start_wireguard_go());
    ASSERT_TRUE(topology_.start_service());
  }
  void TearDown() override {
    if (pc_ >= 0) ::close(pc_);
  }

  // A Connect takes seconds on an idle machine and many times that under sanitizers beside a
  // flood on two cores: the bound is only there so that a hang ends.
  std::optional<std::string> as(const ScopedUser& user, const std::string& token,
                                const std::string& request) {
    return exchange_as(user.uid(), user.gid(), pc_, kPort, line_for(token, request), 120s);
  }
  std::optional<std::string> as_alice(const std::string& request) { return as(alice_, kAliceToken, request); }
  std::optional<std::string> as_mallory(const std::string& request) {
    return as(mallory_, kMalloryToken, request);
  }
  bool alice_connected() {
    return as_alice(kStatus).value_or("").starts_with(R"({"ok":true,"error":null,"connected":true,)");
  }

  const std::string kStatus = "\"Status\"";
  const std::string kDisconnect = "\"Disconnect\"";
  Topology topology_;
  ScopedUser alice_{"a"};
  ScopedUser mallory_{"m"};
  int pc_ = -1;
};

TEST_F(OwnedTunnelTest, AnotherUserNeitherStopsNorReplacesNorWatchesTheTunnel) {
  using namespace tarnwick::tunnel::test;
  ASSERT_EQ(as_alice(connect_request(topology_.config_text("0.0.0.0/0"), true)), kOk);
  ASSERT_TRUE(ping(topology_, "10.66.0.1"));
  const std::string routes_up = routes(topology_);
  const std::string filters_up = topology_.in_pc({"nft", "list", "ruleset"}).out;

  const std::string her_own_server =
      connect_request(topology_.config_text("0.0.0.0/0", "10.77.0.9:51820"), false);
  for (const auto& request : {kDisconnect, her_own_server, kStatus}) {
    EXPECT_EQ(as_mallory(request), kAuthFailed) << request;
  }
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_TRUE(alice_connected());
  EXPECT_EQ(routes(topology_), routes_up);
  EXPECT_EQ(topology_.in_pc({"nft", "list", "ruleset"}).out, filters_up);

  // Once Alice has disconnected, the tunnel is anyone's to build, and then Mallory's alone.
  ASSERT_EQ(as_alice(kDisconnect), kOk);
  EXPECT_TRUE(eventually([&] { return !has_adapter(topology_); }));
  EXPECT_EQ(as_mallory(connect_request(topology_.config_text("10.66.0.0/24"), false)), kOk);
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_EQ(as_alice(kStatus), kAuthFailed);
  EXPECT_EQ(as_alice(kDisconnect), kAuthFailed);
  EXPECT_TRUE(ping(topology_, "10.66.0.1"));
  EXPECT_EQ(as_mallory(kDisconnect), kOk);
  EXPECT_EQ(as_alice(kStatus), kServed);
}

}  // namespace
