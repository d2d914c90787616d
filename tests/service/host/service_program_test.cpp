// The real tarnwick-service, in a console and under the service manager stand-in, each run in a
// network namespace of its own so that its port never meets another service's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/files/files.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_folders.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test_support::Child;
using tarnwick::test_support::count;
using tarnwick::test_support::eventually;
using tarnwick::test_support::mode_of;
using tarnwick::test_support::Netns;
using tarnwick::test_support::read_file;
using tarnwick::test_support::RunResult;
using tarnwick::test_support::ScopedUmask;
using tarnwick::test_support::ServiceFolders;

namespace {

const std::string kToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
using tarnwick::test_support::replies::kAuthFailed;
using tarnwick::test_support::replies::kDown;
using tarnwick::test_support::replies::kInvalid;
using tarnwick::test_support::replies::kOk;
const std::string kRunning = "STATE              : 4  RUNNING\n";
const std::string kStopped = "STATE              : 1  STOPPED\n";

std::string line_for(const std::string& request, const std::string& auth = kToken) {
  return "{\"auth\":\"" + auth + "\",\"request\":" + request + "}\n";
}

using tarnwick::test_support::build_bin;
std::string service_program() { return (build_bin() / "tarnwick-service").string(); }
std::string sc_program() { return (build_bin() / "system32" / "sc").string(); }

class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(folders_.ok());
    ASSERT_TRUE(netns_.ok());
  }
  std::string request(const std::string& line) const { return netns_.exchange(48921, line); }

  bool wait_for_port(bool open) const {
    return eventually(
        [&] {
          const int fd = netns_.connect_loopback(48921);
          if (fd >= 0) ::close(fd);
          return (fd >= 0) == open;
        },
        10s, 50ms);
  }

  RunResult sc(std::vector<std::string> args) const {
    args.insert(args.begin(), sc_program());
    return netns_.run(args);
  }

  bool wait_for_state(const std::string& state) const {
    return eventually(
        [&] {
          return sc({"query", "TarnwickService"}).out.find(state) != std::string::npos;
        },
        10s, 50ms);
  }

  std::string service_log() const { return folders_.service_log(); }

  bool wait_for_log_count(const std::string& what, std::size_t n) const {
    return eventually([&] { return count(service_log(), what) >= n; }, 5s, 20ms);
  }

  void create_service() const {
    const auto created = sc({"create", "TarnwickService", "binPath=", "\"" + service_program() + "\"",
                             "start=", "demand", "DisplayName=", "Tarnwick Service"});
    ASSERT_EQ(created.exit_code, 0) << created.out;
    ASSERT_EQ(created.out, "[SC] CreateService SUCCESS\n");
  }

  void expect_requests_answered() const {
    EXPECT_EQ(request(line_for("\"Status\"")), kDown);
    EXPECT_EQ(request(line_for("\"Disconnect\"")), kOk);
    EXPECT_EQ(request(line_for("\"Status\"", "nope")), kAuthFailed);
    EXPECT_EQ(request("{\"auth\":\"x\"}\n"), kInvalid);
    EXPECT_EQ(request(std::string(100'000, '{') + "\n"), kInvalid);
    // A configuration without its key: the parser's own text, accents as plain UTF-8.
    EXPECT_EQ(
        request(line_for(R"({"Connect":{"config":"[Interface]","killswitch":false}})")),
        "{\"ok\":false,\"error\":\"clé privée manquante\",\"connected\":null,\"rx\":null,\"tx\":null}\n");
    EXPECT_EQ(request(line_for("\"Status\"")), kDown);
  }

  // Members go in reverse order: the namespace, and every process still running in it, goes
  // before the folder those processes write to.
  ServiceFolders folders_{"tw-service", kToken};
  const fs::path root_ = folders_.root();
  Netns netns_{"service"};
};

TEST_F(ServiceProgramTest, ConsoleModeServesItsPort) {
  const Child service(netns_.spawn({service_program(), "--foreground"}));
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(wait_for_port(true));
  expect_requests_answered();
  EXPECT_EQ(count(service_log(), "] requête Status traitée en "), 2u);
}

// Started from a shell whose umask is loose or strict, the service makes its folder and its log
// as it means them; and a link that another user puts at the log's place leads its lines nowhere.
TEST_F(ServiceProgramTest, ConsoleModeMakesItsLogAsMeantAndNeverWritesThroughALink) {
  const fs::path folder = folders_.programdata() / "Tarnwick";
  const fs::path log = folder / "service.log";
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(folders_.programdata());
    const ScopedUmask umask(mask);
    const Child service(netns_.spawn({service_program(), "--foreground"}));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for_port(true));
    EXPECT_EQ(request(line_for("\"Status\"")), kDown);
    EXPECT_EQ(mode_of(folders_.programdata()), 0755u);
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_EQ(mode_of(log), 0644u);

    const fs::path root_only = root_ / "root-only";
    std::ofstream(root_only) << "root's own\n";
    fs::permissions(root_only, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(log);
    fs::create_symlink(root_only, log);
    EXPECT_EQ(request(line_for("\"Status\"")), kDown);
    EXPECT_EQ(request(line_for("\"Disconnect\"")), kOk);
    EXPECT_EQ(read_file(root_only), "root's own\n");
    fs::remove(log);
  }
}

TEST_F(ServiceProgramTest, WithoutTheManagerOrTheExactSwitchItFailsWith1063) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--Foreground"}, {"--foreground=1"}, {"foreground"}, {"-foreground"}}) {
    std::vector<std::string> argv{service_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = netns_.run(argv);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_NE(result.err.find("1063"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n"));
  }
}

TEST_F(ServiceProgramTest, UnderTheServiceManager) {
  ASSERT_NO_FATAL_FAILURE(create_service());
  const auto again = sc({"create", "TarnwickService", "binPath=", service_program()});
  EXPECT_EQ(again.out, "[SC] CreateService FAILED 1073:\n\nThe specified service already exists.\n\n");
  EXPECT_EQ(again.exit_code, 1073 & 0xff);
  EXPECT_NE(sc({"query", "TarnwickService"}).out.find("WIN32_EXIT_CODE    : 1077  (0x435)"),
            std::string::npos);

  const auto started = sc({"start", "TarnwickService"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  EXPECT_TRUE(started.out.starts_with(
      "\nSERVICE_NAME: TarnwickService\n        TYPE               : 10  WIN32_OWN_PROCESS\n"))
      << started.out;
  ASSERT_TRUE(wait_for_state(kRunning));
  EXPECT_NE(sc({"query", "TarnwickService"}).out.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"),
            std::string::npos);
  const auto twice = sc({"start", "TarnwickService"});
  EXPECT_EQ(twice.out,
            "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");
  EXPECT_EQ(twice.exit_code, 1056 & 0xff);

  ASSERT_TRUE(wait_for_port(true));
  expect_requests_answered();

  // Controls outside the service's table are not implemented; the manager refuses a pause itself.
  const auto interrogate = sc({"interrogate", "TarnwickService"});
  EXPECT_EQ(interrogate.out,
            "[SC] ControlService FAILED 120:\n\nThis function is not supported on this system.\n\n");
  EXPECT_EQ(interrogate.exit_code, 120);
  EXPECT_EQ(sc({"control", "TarnwickService", "13", "99"}).exit_code, 120);  // an undecoded power event
  EXPECT_EQ(sc({"control", "TarnwickService", "2"}).exit_code, 1052 & 0xff);

  // A suspend does nothing; each resume event logs its line once.
  EXPECT_EQ(sc({"control", "TarnwickService", "13", "4"}).exit_code, 0);
  EXPECT_EQ(sc({"control", "TarnwickService", "13", "18"}).exit_code, 0);
  EXPECT_EQ(sc({"control", "TarnwickService", "13", "7"}).exit_code, 0);
  const std::string resume = "] réveil détecté — nettoyage du tunnel résiduel\n";
  EXPECT_TRUE(wait_for_log_count(resume, 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(service_log(), resume), 2u);
  EXPECT_EQ(request(line_for("\"Status\"")), kDown);  // still serving after the resume clean-ups

  const auto stopped = sc({"stop", "TarnwickService"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
  ASSERT_TRUE(wait_for_state(kStopped));
  EXPECT_TRUE(wait_for_port(false));
  EXPECT_NE(sc({"queryex", "TarnwickService"}).out.find("PID                : 0\n"), std::string::npos);

  // Only RUNNING and then STOPPED were reported, each with the mask 0x45.
  EXPECT_EQ(read_file(root_ / "programdata" / "ServiceControlManager" / "tarnwickservice" / "status.log"),
            "16 4 69 0 0 0 0\n16 1 69 0 0 0 0\n");

  EXPECT_EQ(sc({"stop", "TarnwickService"}).out,
            "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");
  EXPECT_EQ(sc({"delete", "TarnwickService"}).out, "[SC] DeleteService SUCCESS\n");
  const auto gone = sc({"start", "TarnwickService"});
  EXPECT_EQ(
      gone.out,
      "[SC] StartService: OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
      "service.\n\n");
  EXPECT_EQ(gone.exit_code, 1060 & 0xff);
}

std::vector<std::string> environment_of(long pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    entries.push_back(text.substr(start, end - start));
  return entries;
}

long pid_in(const std::string& queryex) {
  const std::string label = "PID                : ";
  const auto at = queryex.find(label);
  return at == std::string::npos ? -1 : std::stol(queryex.substr(at + label.size()));
}

// The service starts with the environment recorded when it was created, whatever the environment
// of whoever starts it; any user may see it run, with its process, but only root may control it.
TEST_F(ServiceProgramTest, StartsWithTheRecordedEnvironmentAndAnyUserSeesItRun) {
  const std::string recorded_tools = (build_bin() / "system32").string();
  {
    const tarnwick::test_support::ScopedEnv system32("TARNWICK_SYSTEM32", recorded_tools);
    const tarnwick::test_support::ScopedEnv marker("TW_AT_CREATE", "recorded");
    ASSERT_NO_FATAL_FAILURE(create_service());
  }
  const fs::path theirs = root_ / "their-tools";
  fs::create_directories(theirs);
  const auto started =
      netns_.run({"env", "TARNWICK_SYSTEM32=" + theirs.string(), "TW_AT_START=poison",
                  "LD_PRELOAD=" + (theirs / "lib.so").string(), sc_program(), "start", "TarnwickService"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  ASSERT_TRUE(wait_for_state(kRunning));
  ASSERT_TRUE(wait_for_port(true));
  EXPECT_EQ(request(line_for("\"Status\"")), kDown);

  const long pid = pid_in(sc({"queryex", "TarnwickService"}).out);
  ASSERT_GT(pid, 0);
  const auto environment = environment_of(pid);
  const auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_TRUE(has("TARNWICK_SYSTEM32=" + recorded_tools));
  EXPECT_TRUE(has("TW_AT_CREATE=recorded"));
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("TW_AT_START=") || entry.starts_with("LD_PRELOAD=") ||
                 entry.find(theirs.string()) != std::string::npos)
        << entry;
  }

  // An ordinary user reaches the records (as /var/lib is open to all) and reads the status.
  for (const auto& dir : {root_, root_ / "programdata"})
    fs::permissions(
        dir, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
        fs::perm_options::add);
  const auto as_nobody = [&](const std::string& verb) {
    return netns_.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sc_program(), verb,
                       "TarnwickService"});
  };
  const auto seen = as_nobody("queryex");
  EXPECT_EQ(seen.exit_code, 0) << seen.out;
  EXPECT_NE(seen.out.find(kRunning), std::string::npos) << seen.out;
  EXPECT_EQ(pid_in(seen.out), pid) << seen.out;
  const auto refused = as_nobody("stop");
  EXPECT_EQ(refused.out, "[SC] ControlService FAILED 5:\n\nAccess is denied.\n\n");
  // Nor delete it: the mark is root's to write.
  const auto not_deleted = as_nobody("delete");
  EXPECT_EQ(not_deleted.out, "[SC] DeleteService FAILED 5:\n\nAccess is denied.\n\n");
  EXPECT_EQ(not_deleted.exit_code, 5);
  EXPECT_FALSE(
      fs::exists(root_ / "programdata" / "ServiceControlManager" / "tarnwickservice" / "delete-pending"));
  EXPECT_EQ(request(line_for("\"Status\"")), kDown);

  ASSERT_EQ(sc({"stop", "TarnwickService"}).exit_code, 0);
  ASSERT_TRUE(wait_for_state(kStopped));
  const auto after = as_nobody("queryex").out;
  EXPECT_NE(after.find(kStopped), std::string::npos) << after;
  EXPECT_NE(after.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << after;
  EXPECT_EQ(pid_in(after), 0);
}

// A running service is only marked for deletion, and goes once it has stopped; a mark that could
// not be written is a failure, and the service stays.
TEST_F(ServiceProgramTest, ARunningServiceGoesWhenItStopsOnlyOnceMarked) {
  ASSERT_NO_FATAL_FAILURE(create_service());
  ASSERT_EQ(sc({"start", "TarnwickService"}).exit_code, 0);
  ASSERT_TRUE(wait_for_state(kRunning));
  const fs::path record = root_ / "programdata" / "ServiceControlManager" / "tarnwickservice";
  const std::string folder = record.string();
  const auto read_only =
      netns_.run({"unshare", "--mount", "sh", "-c",
                  "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" "
                  "delete TarnwickService",
                  "sh", folder, sc_program()});
  EXPECT_EQ(read_only.out, "[SC] DeleteService FAILED 5:\n\nAccess is denied.\n\n") << read_only.err;
  EXPECT_FALSE(fs::exists(record / "delete-pending"));

  EXPECT_EQ(sc({"delete", "TarnwickService"}).out, "[SC] DeleteService SUCCESS\n");
  EXPECT_EQ(sc({"delete", "TarnwickService"}).out,
            "[SC] DeleteService FAILED 1072:\n\nThe specified service has been marked for deletion.\n\n");
  EXPECT_EQ(sc({"start", "TarnwickService"}).exit_code, 1072 & 0xff);
  ASSERT_EQ(sc({"stop", "TarnwickService"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(record); }, 10s, 20ms));
  EXPECT_EQ(sc({"query", "TarnwickService"}).exit_code, 1060 & 0xff);
}

// What a service runs comes from the manager's records: records in a folder that another user
// can write are refused before anything is started.
// Created from a shell with a loose umask, the records are as under the usual one: no other user
// may write them, and the service starts.
TEST_F(ServiceProgramTest, RecordsCreatedUnderALooseUmaskAreAsUnderTheUsualOne) {
  const fs::path records = root_ / "programdata" / "ServiceControlManager";
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(root_ / "programdata");
    {
      const ScopedUmask umask(mask);
      ASSERT_NO_FATAL_FAILURE(create_service());
    }
    EXPECT_EQ(mode_of(root_ / "programdata"), 0755u);
    EXPECT_EQ(mode_of(records), 0755u);
    EXPECT_EQ(mode_of(records / "tarnwickservice"), 0755u);
    EXPECT_EQ(mode_of(records / "tarnwickservice" / "config"), 0644u);
    EXPECT_EQ(mode_of(records / "tarnwickservice" / "environment"), 0600u);
    const auto started = sc({"start", "TarnwickService"});
    EXPECT_EQ(started.exit_code, 0) << started.out;
    ASSERT_TRUE(wait_for_state(kRunning));
    EXPECT_EQ(sc({"stop", "TarnwickService"}).exit_code, 0);
    ASSERT_TRUE(wait_for_state(kStopped));
    EXPECT_EQ(sc({"delete", "TarnwickService"}).out, "[SC] DeleteService SUCCESS\n");
  }
}

TEST_F(ServiceProgramTest, RecordsOthersCouldHaveWrittenStartNothing) {
  const fs::path ran = root_ / "ran";
  ASSERT_EQ(sc({"create", "Marker", "binPath=", "/usr/bin/touch " + ran.string()}).exit_code, 0);
  const fs::path records = root_ / "programdata" / "ServiceControlManager";
  fs::permissions(records, fs::perms::all);
  EXPECT_EQ(sc({"start", "Marker"}).out, "[SC] StartService FAILED 5:\n\nAccess is denied.\n\n");
  EXPECT_FALSE(fs::exists(ran));

  fs::permissions(records, fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
  // Not a service, so the start fails, but the program of the records did run.
  EXPECT_EQ(sc({"start", "Marker"}).out,
            "[SC] StartService FAILED 1067:\n\nThe process terminated unexpectedly.\n\n");
  EXPECT_TRUE(fs::exists(ran));
}

// What `sc` printed, once every writer of `fd` has gone; `fd` is closed.
std::string read_output(int fd) {
  auto text = tarnwick::platform::read_to_end(fd, 64 * 1024);
  ::close(fd);
  return text.value_or("<unreadable>");
}

// Holds the read of `fifo` by `sc`, the process `pid` or one it started, until `turn` has run:
// waits for a reader to open it, turns, then hands it `content`; then waits for `pid` to end.
// False when nothing read the pipe before `pid` ended.
bool turn_during_read(const fs::path& fifo, pid_t pid, const std::function<void()>& turn,
                      const std::string& content) {
  bool held = false;
  bool ended = false;
  eventually(
      [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          turn();
          // A reader that only looked at the pipe and went costs the write, never the test.
          const auto old = ::signal(SIGPIPE, SIG_IGN);
          held = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
          ::signal(SIGPIPE, old);
          ::close(fd);
          return true;
        }
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        return ended;
      },
      60s, 5ms);
  if (!ended) ::waitpid(pid, nullptr, 0);
  return held;
}

// The service's folder is reached through a link in a folder that others can write, and another
// user turns the link while `sc start` runs: before the folder is checked (their record read, a
// trusted one checked) and after (the trusted one checked, then theirs written to as root).
// Each record comes from the folder that was checked, so neither turn gains anything.
TEST_F(ServiceProgramTest, ALinkTurnedDuringTheStartLeadsNowhereNew) {
  constexpr uid_t kOther = 65534;
  const fs::path trusted = root_ / "programdata";
  const fs::path record = trusted / "ServiceControlManager" / "marker";
  ASSERT_EQ(sc({"create", "Marker", "binPath=", "/usr/bin/touch " + (root_ / "ours-ran").string()}).exit_code,
            0);
  // Their copy of the records, all theirs.
  const fs::path theirs = root_ / "theirs";
  const fs::path their_record = theirs / "ServiceControlManager" / "marker";
  fs::create_directories(their_record);
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "root's own\n";
  fs::create_symlink(victim, their_record / "status.new");
  ASSERT_EQ(::mkfifo((their_record / "config").c_str(), 0644), 0);
  for (const auto& entry : fs::recursive_directory_iterator(theirs))
    ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  // The folder the caller names as ProgramData, open to all, holds the link.
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  const fs::path link = shared / "programdata";
  const auto point_link_at = [&](const fs::path& target) {
    const fs::path next = shared / "next";
    fs::create_symlink(target, next);
    fs::rename(next, link);  // in one step, as the other user would
  };
  const auto start_through_link = [&](int& out) {
    return netns_.spawn({"env", "TARNWICK_PROGRAMDATA=" + link.string(), sc_program(), "start", "Marker"},
                        &out);
  };

  {
    SCOPED_TRACE("turned between the read of the record and the check");
    point_link_at(theirs);
    int out = -1;
    const pid_t pid = start_through_link(out);
    ASSERT_GT(pid, 0);
    turn_during_read(
        their_record / "config", pid, [&] { point_link_at(trusted); },
        "name=Marker\nbinPath=/usr/bin/touch " + (root_ / "theirs-ran").string() + "\n");
    EXPECT_EQ(read_output(out), "[SC] StartService FAILED 5:\n\nAccess is denied.\n\n");
    EXPECT_FALSE(fs::exists(root_ / "theirs-ran"));
    EXPECT_FALSE(fs::exists(root_ / "ours-ran"));
  }
  {
    SCOPED_TRACE("turned after the check");
    point_link_at(trusted);
    // Root's own pipe in place of the recorded environment holds the start after the check.
    fs::rename(record / "environment", root_ / "environment");
    ASSERT_EQ(::mkfifo((record / "environment").c_str(), 0600), 0);
    int out = -1;
    const pid_t pid = start_through_link(out);
    ASSERT_GT(pid, 0);
    turn_during_read(
        record / "environment", pid, [&] { point_link_at(theirs); }, "PATH=/usr/bin");
    EXPECT_EQ(read_output(out), "[SC] StartService FAILED 1067:\n\nThe process terminated unexpectedly.\n\n");
    EXPECT_TRUE(fs::exists(root_ / "ours-ran"));
    point_link_at(trusted);
    ASSERT_TRUE(eventually(
        [&] {
          return sc({"query", "Marker"}).out.find(kStopped) != std::string::npos;
        },
        10s, 20ms));
    EXPECT_EQ(read_file(victim), "root's own\n");
    EXPECT_FALSE(fs::exists(their_record / "status"));
    EXPECT_FALSE(fs::exists(their_record / "control.sock"));
  }
}

// Records made before environments were recorded start their program with a fixed plain one.
TEST_F(ServiceProgramTest, WithoutARecordedEnvironmentTheServiceGetsAFixedOne) {
  const fs::path seen = root_ / "seen";
  ASSERT_EQ(sc({"create", "Marker", "binPath=", "/bin/sh -c \"env > " + seen.string() + "\""}).exit_code, 0);
  const fs::path record = root_ / "programdata" / "ServiceControlManager" / "marker";
  ASSERT_TRUE(fs::exists(record / "environment"));
  fs::remove(record / "environment");
  EXPECT_EQ(sc({"start", "Marker"}).exit_code, 1067 & 0xff);
  const std::string environment = read_file(seen);
  EXPECT_NE(environment.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            std::string::npos)
      << environment;
  std::istringstream lines(environment);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("TARNWICK_") && !line.starts_with("TARNWICK_SCM_CHANNEL=")) << line;
}

TEST_F(ServiceProgramTest, ShutdownControlStopsTheService) {
  ASSERT_NO_FATAL_FAILURE(create_service());
  ASSERT_EQ(sc({"start", "TarnwickService"}).exit_code, 0);
  ASSERT_TRUE(wait_for_state(kRunning));
  ASSERT_TRUE(wait_for_port(true));
  EXPECT_EQ(sc({"control", "TarnwickService", "5"}).exit_code, 0);
  ASSERT_TRUE(wait_for_state(kStopped));
  EXPECT_TRUE(wait_for_port(false));
  EXPECT_NE(sc({"query", "TarnwickService"}).out.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos);
}

TEST_F(ServiceProgramTest, PortAlreadyTakenStopsTheServiceWithAnExitCodeAndItsCauseInTheLog) {
  const Child console(netns_.spawn({service_program(), "--foreground"}));
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(wait_for_port(true));
  ASSERT_NO_FATAL_FAILURE(create_service());
  ASSERT_EQ(sc({"start", "TarnwickService"}).exit_code, 0);
  const fs::path reports = root_ / "programdata" / "ServiceControlManager" / "tarnwickservice" / "status.log";
  ASSERT_TRUE(eventually([&] { return count(read_file(reports), "\n") == 2; }, 10s, 50ms));
  // Stopped for a reason of its own (1066), named by its service-specific code.
  EXPECT_EQ(read_file(reports), "16 4 69 0 0 0 0\n16 1 69 1066 1 0 0\n");
  const auto query = sc({"query", "TarnwickService"}).out;
  EXPECT_NE(query.find(kStopped), std::string::npos) << query;
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 1066  (0x42a)\n"), std::string::npos) << query;
  EXPECT_NE(query.find("SERVICE_EXIT_CODE  : 1  (0x1)\n"), std::string::npos) << query;
  EXPECT_EQ(count(service_log(), "] ipc : bind 127.0.0.1:48921 : Address already in use (os error 98)\n"), 1u)
      << service_log();
  EXPECT_EQ(request(line_for("\"Status\"")), kDown);  // the console instance serves on
}

TEST_F(ServiceProgramTest, ConsoleModeThatCannotBindSaysWhyOnStandardErrorAndEndsWithZero) {
  const pid_t first = netns_.spawn({service_program(), "--foreground"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_port(true));
  const auto second = netns_.run({service_program(), "--foreground"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "ipc : bind 127.0.0.1:48921 : Address already in use (os error 98)\n");
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
}

TEST_F(ServiceProgramTest, ManagerReportsAProgramThatIsNoService) {
  // A program that never connects its dispatcher: the start fails, nothing is left running.
  const auto created = sc({"create", "NotAService", "binPath=", "/bin/true"});
  ASSERT_EQ(created.exit_code, 0);
  const auto started = sc({"start", "NotAService"});
  EXPECT_EQ(started.out, "[SC] StartService FAILED 1067:\n\nThe process terminated unexpectedly.\n\n");
  EXPECT_EQ(sc({"create", "Missing", "binPath=", "/nonexistent/program"}).exit_code, 0);
  EXPECT_EQ(sc({"start", "Missing"}).out,
            "[SC] StartService FAILED 2:\n\nThe system cannot find the file specified.\n\n");
  EXPECT_EQ(sc({"create", "a/b", "binPath=", "/bin/true"}).exit_code, 123);
  EXPECT_EQ(sc({"query", "Absent"}).exit_code, 1060 & 0xff);
  EXPECT_EQ(sc({"frobnicate", "Absent"}).exit_code, 1639 & 0xff);
}

}  // namespace
