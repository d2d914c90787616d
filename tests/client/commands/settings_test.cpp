#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/commands/settings.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/users.hpp"

namespace fs = std::filesystem;
using tarnwick::commands::AppSettings;
using tarnwick::test::answer_of;
using tarnwick::test::read_file;
using tarnwick::test::rejected;
using tarnwick::test::resolved;
using tarnwick::test::write_file;

namespace {

constexpr auto kDefaults =
    R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":false,"start_minimized":false})";

// The five flags in the file's key order, as a compact object, to compare loads at a glance.
std::string flags_of(const AppSettings& s) {
  auto b = [](const std::atomic<bool>& f) { return f.load() ? "true" : "false"; };
  return std::string("{\"auto_update\":") + b(s.auto_update) + ",\"auto_vpn\":" + b(s.auto_vpn) +
         ",\"close_to_tray\":" + b(s.close_to_tray) + ",\"kill_switch\":" + b(s.kill_switch) +
         ",\"start_minimized\":" + b(s.start_minimized) + "}";
}

class Settings : public ::testing::Test {
 protected:
  fs::path file() const { return profile.tarnwick_dir() / "settings.json"; }
  tarnwick::test::Profile profile;
};

TEST_F(Settings, LoadTakesEachBooleanAndDefaultsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string loaded;
  } cases[] = {
      {"no file", std::nullopt, kDefaults},
      {"string true", R"({"kill_switch":"true"})", kDefaults},
      {"array", R"([true,false])", kDefaults},
      {"empty", "", kDefaults},
      {"trailing text", R"({"auto_vpn":true} x)", kDefaults},
      {"two values", R"({"auto_vpn":true}{})", kDefaults},
      {"not UTF-8", "{\"auto_vpn\":true,\"x\":\"\xff\"}", kDefaults},
      {"number and null", R"({"auto_vpn":1,"kill_switch":null})", kDefaults},
      {"all five, white space after",
       "{\"close_to_tray\":false,\"start_minimized\":true,\"auto_vpn\":true,\"kill_switch\":true,"
       "\"auto_update\":false}\r\n\t ",
       R"({"auto_update":false,"auto_vpn":true,"close_to_tray":false,"kill_switch":true,"start_minimized":true})"},
      {"some keys, others ignored", R"({"kill_switch":true,"theme":"dark","auto_update":{"x":false}})",
       R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":true,"start_minimized":false})"},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.content) {
      fs::create_directories(file().parent_path());
      write_file(file(), *c.content);
    }
    EXPECT_EQ(flags_of(AppSettings::load(profile.places())), c.loaded) << c.name;
    EXPECT_EQ(fs::exists(file()), c.content.has_value()) << c.name << ": loading writes nothing";
  }
}

TEST_F(Settings, SetWritesTheWholeCompactObjectAndAnswersTheValue) {
  AppSettings settings = AppSettings::load(profile.places());
  EXPECT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::kill_switch, true), "true");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":true,"start_minimized":false})");
  EXPECT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::close_to_tray, false), "false");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":false,"close_to_tray":false,"kill_switch":true,"start_minimized":false})");
  EXPECT_EQ(tarnwick::commands::flag_status(settings, &AppSettings::close_to_tray), "false");
  EXPECT_EQ(flags_of(AppSettings::load(profile.places())), read_file(file())) << "what is saved loads back";
}

// Every flag set against its default, so that a flag the copy missed would show its default.
// The copy saves where the original would: the managed value is a copy of the loaded one.
TEST_F(Settings, TheCopyCarriesEveryFlagAndItsPlace) {
  AppSettings settings(profile.places());
  settings.close_to_tray = false;
  settings.start_minimized = true;
  settings.auto_vpn = true;
  settings.kill_switch = true;
  settings.auto_update = false;
  const AppSettings copy(settings);
  const std::string flags =
      R"({"auto_update":false,"auto_vpn":true,"close_to_tray":false,"kill_switch":true,"start_minimized":true})";
  EXPECT_EQ(flags_of(copy), flags);
  ASSERT_TRUE(copy.save());
  EXPECT_EQ(read_file(file()), flags);
}

TEST_F(Settings, AKeyOfAnotherVersionIsLostAtTheNextSave) {
  fs::create_directories(file().parent_path());
  write_file(file(), R"({"theme":"dark","auto_vpn":true})");
  AppSettings settings = AppSettings::load(profile.places());
  EXPECT_TRUE(settings.auto_vpn.load());
  ASSERT_EQ(tarnwick::commands::set_flag(settings, &AppSettings::start_minimized, true), "true");
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":true,"close_to_tray":true,"kill_switch":false,"start_minimized":true})");
}

// The file's file-system identity for one step: an ordinary user's, since root writes through
// any mode. Per thread, and put back when the step is done.
class FileSystemIdentity {
 public:
  FileSystemIdentity(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~FileSystemIdentity() {
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
  }
  FileSystemIdentity(const FileSystemIdentity&) = delete;
  FileSystemIdentity& operator=(const FileSystemIdentity&) = delete;
};

// A settings file the user made read-only, in a folder of theirs that they may write: the save is
// refused as a write in place would be, the file stays as it was, and the flag holds the new
// value for the rest of the run. Made writable again, the same save goes through.
TEST_F(Settings, AReadOnlyFileIsNotReplaced) {
  std::optional<tarnwick::test_support::ScopedUser> user;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    user.emplace("settings");
    ASSERT_TRUE(user->ok());
    uid = user->uid();
    gid = user->gid();
  }
  fs::create_directories(file().parent_path());
  write_file(file(), kDefaults);
  for (fs::path path = file(); path != profile.root().parent_path(); path = path.parent_path()) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  }
  fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  AppSettings settings = AppSettings::load(profile.places());
  const auto save = [&](bool enabled) {
    const FileSystemIdentity as_user(uid, gid);
    return answer_of(tarnwick::commands::set_flag(settings, &AppSettings::auto_vpn, enabled));
  };

  EXPECT_EQ(save(true), rejected("écriture settings : Permission denied (os error 13)"));
  EXPECT_EQ(tarnwick::commands::flag_status(settings, &AppSettings::auto_vpn), "true");
  EXPECT_EQ(read_file(file()), kDefaults);
  EXPECT_EQ(fs::status(file()).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The file is the user's, whom the test is not: what the next start reads is the file's text.
  fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(save(true), resolved("true")) << "the folder was the user's to write all along";
  EXPECT_EQ(
      read_file(file()),
      R"({"auto_update":true,"auto_vpn":true,"close_to_tray":true,"kill_switch":false,"start_minimized":false})");
}

TEST_F(Settings, PathFailuresAnswerTheirTextAndStillChangeTheFlag) {
  // A file where the folder's parent should be: the folder cannot be made.
  write_file(profile.root() / "blocker", "x");
  struct Case {
    std::optional<fs::path> appdata;
    std::string error;
  } cases[] = {
      {std::nullopt, "dossier APPDATA introuvable"},
      {profile.root() / "blocker", "création dossier settings : Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto places = profile.places();
    places.appdata = c.appdata;
    EXPECT_EQ(flags_of(AppSettings::load(places)), kDefaults) << c.error;
    AppSettings settings(places);
    EXPECT_EQ(answer_of(tarnwick::commands::set_flag(settings, &AppSettings::auto_update, false)),
              rejected(c.error));
    EXPECT_FALSE(settings.auto_update.load()) << c.error;
  }
}

}  // namespace
