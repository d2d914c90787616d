// What the client keeps in its profile folder is read only when it is a regular file of a
// profile's size, and never waited on: a pipe, a device, a huge file, a folder or a dangling link
// in its place answers at once with the fallback of an unreadable file. Writes replace the file
// in one step, so a crash in the middle leaves the old content or the new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/api/token_store.hpp"
#include "client/commands/credentials.hpp"
#include "client/commands/information.hpp"
#include "client/commands/settings.hpp"
#include "client/commands/updates.hpp"
#include "client/service_link/request_client.hpp"
#include "lib/autostart/autostart.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "protocol/profile.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
namespace cmd = tarnwick::commands;
using namespace std::chrono_literals;
using tarnwick::test::read_file;
using tarnwick::test::write_file;

namespace {

const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr auto kDefaults =
    R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":false,"start_minimized":false})";
constexpr auto kKillSwitchOn =
    R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":true,"start_minimized":false})";

// Runs on another thread, so a read that blocks fails the test instead of hanging it.
std::string at_once(const std::function<std::string()>& read) {
  auto answer = std::async(std::launch::async, read);
  if (answer.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not return";
    std::quick_exit(1);  // the blocked thread cannot be joined
  }
  return answer.get();
}

// The ways a file of the profile can be other than a small regular file, and one that is a link
// to a good one.
enum Kind { kPipe, kDevice, kHuge, kFolder, kDangling, kGoodLink };
const char* const kKindNames[] = {"a named pipe", "a link to /dev/zero", "a huge sparse file",
                                  "a folder",     "a dangling link",     "a link to a good file"};

// One file of the profile: what a good one holds, how the client reads it (as one text), and what
// that read answers for each kind.
struct ProfileFile {
  const char* name;
  std::string good_content;
  std::function<std::string(const tarnwick::platform::Places& places, const fs::path& file)> read;
  std::string answers[6];
};

class ProfileFiles : public ::testing::Test {
 protected:
  fs::path dir() const { return profile.tarnwick_dir(); }
  void make(Kind kind, const fs::path& file, const std::string& good_content) const {
    switch (kind) {
      case kPipe: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case kDevice: fs::create_symlink("/dev/zero", file); break;
      case kHuge:
        write_file(file, good_content);
        fs::resize_file(file, 4ull << 30);
        break;
      case kFolder: fs::create_directory(file); break;
      case kDangling: fs::create_symlink(dir() / "none", file); break;
      case kGoodLink:
        write_file(dir() / "good", good_content);
        fs::create_symlink(dir() / "good", file);
        break;
    }
  }
  tarnwick::test::Profile profile;
};

std::string settings_read(const tarnwick::platform::Places& places, const fs::path&) {
  const auto s = cmd::AppSettings::load(places);
  return s.kill_switch.load() ? kKillSwitchOn
                              : (s.close_to_tray.load() && s.auto_update.load() ? kDefaults : "other flags");
}

std::string credentials_read(const tarnwick::platform::Places& places, const fs::path&) {
  const auto got = cmd::credentials_get(places);
  return got ? *got : got.error();
}

std::string session_token_read(const tarnwick::platform::Places& places, const fs::path&) {
  const auto got = tarnwick::api::load_auth_token(places);
  if (got) return *got;
  return got.error().starts_with("jeton absent : ") ? "jeton absent" : got.error();
}

// The request client's token step: a token that can be read, else a new one put in its place.
std::string request_token_read(const tarnwick::platform::Places& places, const fs::path& file) {
  auto got = tarnwick::service_link::read_token(file);
  if (got) return *got;
  got = tarnwick::service_link::ensure_token(places, file);
  if (!got) return got.error();
  const auto stored = tarnwick::service_link::read_token(file);
  return got->size() == 64 && stored == *got ? "a new token" : "not stored: " + *got;
}

TEST_F(ProfileFiles, WhatIsNotASmallRegularFileAnswersAtOnceAsAnUnreadableOne) {
  const ProfileFile files[] = {
      {"settings.json",
       R"({"kill_switch":true})",
       settings_read,
       {kDefaults, kDefaults, kDefaults, kDefaults, kDefaults, kKillSwitchOn}},
      {"credentials.bin",
       tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName,
                                         R"({"email":"a@b.c","password":"pw"})")
           .value(),
       credentials_read,
       {"aucun credential", "aucun credential", "aucun credential", "aucun credential", "aucun credential",
        R"({"email":"a@b.c","password":"pw"})"}},
      {"auth_token",
       tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, "session")
           .value(),
       session_token_read,
       {"jeton absent", "jeton absent", "jeton absent", "jeton absent", "jeton absent", "session"}},
      {"ipc_token",
       kToken,
       request_token_read,
       {"a new token", "a new token", "a new token", "jeton IPC : Is a directory (os error 21)",
        "a new token", kToken}},
  };
  for (const auto& f : files) {
    for (const Kind kind : {kPipe, kDevice, kHuge, kFolder, kDangling, kGoodLink}) {
      fs::remove_all(dir());
      fs::create_directories(dir());
      const fs::path file = dir() / f.name;
      make(kind, file, f.good_content);
      EXPECT_EQ(at_once([&] { return f.read(profile.places(), file); }), f.answers[kind])
          << f.name << " as " << kKindNames[kind];
    }
  }
}

// Under a loose umask the folder and the parents it makes are the user's alone; a file that another
// user put in it all the same (in a folder left open by an older version, say) speaks for nobody
// here and counts as an unreadable one.
TEST_F(ProfileFiles, ItsFoldersAreTheUsersAloneAndAnotherUsersFilesAreNotTaken) {
  const fs::path appdata = dir().parent_path();
  fs::remove_all(appdata);
  {
    const tarnwick::test_support::ScopedUmask umask(0);
    ASSERT_TRUE(cmd::settings_path(profile.places()));
  }
  EXPECT_EQ(fs::status(appdata).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir()).permissions(), fs::perms::owner_all);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  const ProfileFile files[] = {
      {"settings.json", R"({"kill_switch":true,"close_to_tray":true})", settings_read, {kDefaults}},
      {"credentials.bin",
       tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName,
                                         R"({"email":"a@b.c","password":"pw"})")
           .value(),
       credentials_read,
       {"aucun credential"}},
      {"auth_token",
       tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, "session")
           .value(),
       session_token_read,
       {"jeton absent"}},
      {"ipc_token", kToken, request_token_read, {"a new token"}},
  };
  for (const auto& f : files) {
    const fs::path file = dir() / f.name;
    write_file(file, f.good_content);
    ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    EXPECT_EQ(at_once([&] { return f.read(profile.places(), file); }), f.answers[0]) << f.name;
    fs::remove(file);
  }
}

// The start-at-log-on entry lives in the desktop's configuration, not in the profile folder, but
// it is read on the window's thread the same way: a pipe or a device there must not hold it.
TEST_F(ProfileFiles, TheStartAtLogOnEntryIsReadAsTheProfileFilesAre) {
  const fs::path config = profile.root() / "config";
  const tarnwick::autostart::Autostart start_at_logon("/opt/Tarnwick/tarnwick", "Tarnwick", config);
  const fs::path entry = config / "autostart" / "tarnwick.desktop";
  const std::string unreadable = "démarrage à l'ouverture de session : lecture de " + entry.string() + " : ";
  const std::string answers[] = {unreadable + "Invalid argument",
                                 unreadable + "Invalid argument",
                                 unreadable + "File too large",
                                 unreadable + "Is a directory",
                                 "false",
                                 "true"};
  for (const Kind kind : {kPipe, kDevice, kHuge, kFolder, kDangling, kGoodLink}) {
    fs::remove_all(config);
    fs::remove_all(dir());
    fs::create_directories(entry.parent_path());
    fs::create_directories(dir());
    make(kind, entry, "[Desktop Entry]\nType=Application\nExec=tarnwick\n");
    EXPECT_EQ(at_once([&] {
                const auto answered = cmd::autostart_status(start_at_logon);
                return answered ? *answered : answered.error();
              }),
              answers[kind])
        << "the entry as " << kKindNames[kind];
  }
}

// The client's log is only appended to, never read back: a named pipe in its place (no reader)
// loses the line instead of holding the command until someone reads.
TEST_F(ProfileFiles, ALogThatIsANamedPipeLosesTheLineAtOnce) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo((dir() / "app.log").c_str(), 0600), 0);
  EXPECT_EQ(at_once([this] {
              const auto answered = cmd::log_app(profile.places(), "démarrage");
              return answered ? *answered : answered.error();
            }),
            "null");
}

// Two first requests at the same moment both find no token and both make one: the file keeps the
// one put there first and both send that one, as the service reads only what is in the file.
TEST_F(ProfileFiles, FirstRequestsAtTheSameMomentAgreeOnOneToken) {
  const fs::path file = dir() / "ipc_token";
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    std::atomic<int> waiting{8};
    std::vector<std::string> sent(8);
    {
      std::vector<std::jthread> clients;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        clients.emplace_back([&, i] {
          waiting.fetch_sub(1);
          while (waiting.load() > 0) {
          }
          auto token = tarnwick::service_link::read_token(file);
          if (!token) token = tarnwick::service_link::ensure_token(profile.places(), file);
          sent[i] = token.value_or(token.error());
        });
      }
    }
    const std::string stored = read_file(file);
    ASSERT_EQ(stored.size(), 64u);
    for (const auto& token : sent) ASSERT_EQ(token, stored) << "round " << round;
  }
}

// A child saves the settings over and over, alternating two values, while this process reads the
// file; then the child is killed in the middle of a save. Every read, and the file left behind,
// is one of the two values.
TEST_F(ProfileFiles, ASettingsSaveIsWholeOrNotAtAllEvenWhenKilled) {
  const fs::path file = dir() / "settings.json";
  cmd::AppSettings settings(profile.places());
  ASSERT_TRUE(settings.save());
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (bool on = true;; on = !on) {
        settings.kill_switch.store(on);
        if (!settings.save()) ::_exit(2);
      }
    }
    tarnwick::test_support::Child saver(pid);
    int bad_reads = 0;
    std::string bad;
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      const std::string seen = read_file(file);
      if (seen != kDefaults && seen != kKillSwitchOn) ++bad_reads, bad = seen;
    }
    const auto status = saver.stop();
    EXPECT_TRUE(status && WIFSIGNALED(*status)) << "the child stopped saving by itself";
    EXPECT_EQ(bad_reads, 0) << "for instance \"" << bad << "\"";
    const std::string left = read_file(file);
    EXPECT_TRUE(left == kDefaults || left == kKillSwitchOn) << "\"" << left << "\"";
  }
}

}  // namespace
