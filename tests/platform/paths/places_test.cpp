// The places a program reads at its start: the environment's names as the programs have always
// understood them, and the environment its children are given.
#include "platform/paths/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// This program starts no thread that reads the environment: the variables below are set before
// the one reading, as a program's starter sets them.
TEST(PlacesFromEnvironment, NamedFoldersAndTheirFallbacks) {
  {
    const ScopedEnv programdata("TARNWICK_PROGRAMDATA", "/pd");
    const ScopedEnv system32("TARNWICK_SYSTEM32", "/s32");
    const ScopedEnv users("TARNWICK_USERS", "/u");
    const ScopedEnv appdata("APPDATA", "/ad");
    const ScopedEnv temp("TMPDIR", "/t");
    const ScopedEnv path("PATH", ":/a::/b:");
    const auto places = places_from_environment();
    EXPECT_EQ(places.program_data, "/pd");
    EXPECT_EQ(places.system32, "/s32");
    EXPECT_EQ(places.users, fs::path("/u"));
    EXPECT_EQ(places.appdata, fs::path("/ad"));
    EXPECT_EQ(places.temp, "/t");
    EXPECT_EQ(places.search_path, (std::vector<fs::path>{"/a", "/b"}));  // the current folder never counts
    EXPECT_NE(std::find(places.environment.begin(), places.environment.end(), "TARNWICK_USERS=/u"),
              places.environment.end());
  }
  // Set but empty is unset; APPDATA falls back to XDG_CONFIG_HOME, then to HOME's .config.
  const ScopedEnv programdata("TARNWICK_PROGRAMDATA", "");
  const ScopedEnv system32("TARNWICK_SYSTEM32", "");
  const ScopedEnv users("TARNWICK_USERS", "");
  const ScopedEnv appdata("APPDATA", "");
  const ScopedEnv config("XDG_CONFIG_HOME", "");
  const ScopedEnv home("HOME", "/h");
  const ScopedEnv temp("TMPDIR", "");
  auto places = places_from_environment();
  EXPECT_EQ(places.program_data, "/var/lib");
  EXPECT_EQ(places.system32, program_dir() / "system32");
  EXPECT_EQ(places.users, std::nullopt);
  EXPECT_EQ(places.appdata, fs::path("/h/.config"));
  EXPECT_EQ(places.temp, "/tmp");
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(places_from_environment().appdata, fs::path("/x"));
  }
  const ScopedEnv no_home("HOME", "");
  EXPECT_EQ(places_from_environment().appdata, std::nullopt);  // "APPDATA missing"
}

// The user's folders as the desktop names them: the data folder takes any value and falls back to
// the home in the user database; configuration and cache take absolute folders only.
TEST(PlacesFromEnvironment, TheUsersDataConfigurationAndCacheFolders) {
  using Folder = std::optional<fs::path>;
  const struct {
    const char* what;
    const char* data;  // XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, HOME as set
    const char* config;
    const char* cache;
    const char* home;
    Folder data_home, config_home, cache_home;
  } rows[] = {
      {"absolute folders", "/d", "/c", "/k", "/h", fs::path("/d"), fs::path("/c"), fs::path("/k")},
      {"relative folders", "relative", "relative", "relative", "/h", fs::path("relative"),
       fs::path("/h/.config"), fs::path("/h/.cache")},
      {"none but the home", "", "", "", "/h", fs::path("/h/.local/share"), fs::path("/h/.config"),
       fs::path("/h/.cache")},
      {"a relative home", "", "", "", "h", fs::path("h/.local/share"), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ScopedEnv data("XDG_DATA_HOME", row.data);
    const ScopedEnv config("XDG_CONFIG_HOME", row.config);
    const ScopedEnv cache("XDG_CACHE_HOME", row.cache);
    const ScopedEnv home("HOME", row.home);
    const auto places = places_from_environment();
    EXPECT_EQ(places.data_home, row.data_home);
    EXPECT_EQ(places.config_home, row.config_home);
    EXPECT_EQ(places.cache_home, row.cache_home);
  }
  const ScopedEnv data("XDG_DATA_HOME", "");
  const ScopedEnv config("XDG_CONFIG_HOME", "");
  const ScopedEnv cache("XDG_CACHE_HOME", "");
  const ScopedEnv no_home("HOME", "");
  const auto places = places_from_environment();
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(places.data_home, fs::path(me->pw_dir) / ".local" / "share");
  EXPECT_EQ(places.config_home, std::nullopt);
  EXPECT_EQ(places.cache_home, std::nullopt);
}

TEST(SetVariable, ReplacesOnlyThatName) {
  std::vector<std::string> environment{"PATHEXT=.x", "PATH=/old", "A=1", "PATH=/twice"};
  set_variable(environment, "PATH", "/new");
  EXPECT_EQ(environment, (std::vector<std::string>{"PATHEXT=.x", "A=1", "PATH=/new"}));
  set_variable(environment, "B", "");
  EXPECT_EQ(environment.back(), "B=");
}

}  // namespace
}  // namespace tarnwick::platform
