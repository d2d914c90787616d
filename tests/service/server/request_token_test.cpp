#include "service/server/request_token.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::service::find_request_token;
using tarnwick::service::tokens_equal;
using tarnwick::test_support::ScopedUser;
using tarnwick::test_support::TempDir;

namespace {

std::string login_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

// The places of a service whose users' profiles lie in `users`, or in each account's home.
tarnwick::platform::Places places_with_users(std::optional<fs::path> users) {
  auto places = tarnwick::platform::places_from_environment();
  places.users = std::move(users);
  return places;
}

// Looked up on another thread, so a lookup that blocks fails the test instead of hanging it.
std::optional<std::string> lookup(uid_t uid, const tarnwick::platform::Places& places) {
  auto found = std::async(std::launch::async, [uid, &places] { return find_request_token(places, uid); });
  if (found.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the token lookup did not return";
    std::quick_exit(1);  // the blocked thread cannot be joined
  }
  return found.get();
}

// The token of the user running the test is looked for in the folder named after that user's
// login, under the users folder; the fixture spells that path out on its own.
class RequestTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(me_.empty());
  }
  fs::path token_file(const std::string& profile) const {
    return root_ / profile / ".config" / "Tarnwick" / "ipc_token";
  }
  // Writes a profile's token and sets its last-write time to `seconds` since 1970.
  fs::path write_token(const std::string& profile, const std::string& content, long seconds = 1'700'000'000) {
    const auto path = token_file(profile);
    fs::create_directories(path.parent_path());
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  TempDir dir_{"tw-token"};
  const fs::path root_ = dir_.path();
  const tarnwick::platform::Places places_ = places_with_users(root_);
  const uid_t uid_ = ::getuid();
  const std::string me_ = login_of(uid_);
};

TEST_F(RequestTokenTest, OnlyTheUsersOwnProfileCounts) {
  write_token(me_, "mine", 1'000);
  write_token("zz-other", "newer", 2'000'000'000);  // written later, in another profile
  write_token(me_ + "x", "prefix", 2'000'000'000);
  EXPECT_EQ(lookup(uid_, places_), "mine");
  write_token(me_, "changed", 1'000);
  EXPECT_EQ(lookup(uid_, places_), "changed");  // looked up afresh, not cached

  fs::remove(token_file(me_));
  EXPECT_EQ(lookup(uid_, places_), std::nullopt);  // the others' files are never a fallback
}

TEST_F(RequestTokenTest, TrimsWhiteSpaceAndRefusesEmptyTokens) {
  const struct {
    std::string content;
    std::optional<std::string> token;
  } rows[] = {
      {"  abc\r\n", "abc"},
      {"\t\xc2\xa0"
       "abc\xe3\x80\x80",
       "abc"},  // no-break space and ideographic space are white space too
      {"a b", "a b"},
      {"abc\xe0\x80\xa0", "abc\xe0\x80\xa0"},  // an over-long form of a space is not white space
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {std::string(64 * 1024, 'k'), std::string(64 * 1024, 'k')},  // the bound itself is read
      {std::string(64 * 1024 + 1, 'k'), std::nullopt},
  };
  for (const auto& row : rows) {
    write_token(me_, row.content);
    EXPECT_EQ(lookup(uid_, places_), row.token) << row.content.substr(0, 20);
  }
}

TEST_F(RequestTokenTest, OnlyARegularFileOwnedByTheUserCountsAndNothingIsWaitedOn) {
  const TempDir elsewhere_dir("tw-token-elsewhere");
  const fs::path elsewhere = elsewhere_dir.path();
  const fs::path outside = elsewhere / "ipc_token";
  std::ofstream(outside) << "outside";
  const bool root = uid_ == 0;

  const struct {
    const char* what;
    std::function<void(const fs::path& file)> make;
    std::optional<std::string> token;
    bool needs_root;
  } rows[] = {
      {"a named pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, std::nullopt,
       false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, std::nullopt, false},
      {"a link to a device that never ends", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       std::nullopt, false},
      {"a device", [](const fs::path& f) { ASSERT_EQ(::mknod(f.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       std::nullopt, true},
      {"a huge sparse file",
       [](const fs::path& f) {
         std::ofstream(f) << "abc";
         fs::resize_file(f, 4ull << 30);
       },
       std::nullopt, false},
      {"a dangling link", [&](const fs::path& f) { fs::create_symlink(elsewhere / "none", f); }, std::nullopt,
       false},
      {"a file of another user",
       [](const fs::path& f) {
         std::ofstream(f) << "theirs";
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       std::nullopt, true},
      {"a link to a file of the user", [&](const fs::path& f) { fs::create_symlink(outside, f); }, "outside",
       false},
  };
  for (const auto& row : rows) {
    if (row.needs_root && !root) continue;
    fs::remove_all(root_ / me_);
    fs::create_directories(token_file(me_).parent_path());
    row.make(token_file(me_));
    EXPECT_EQ(lookup(uid_, places_), row.token) << row.what;
  }
}

TEST_F(RequestTokenTest, UnknownUserOrMissingUsersFolderMeansNoToken) {
  write_token(me_, "mine");
  EXPECT_EQ(lookup(static_cast<uid_t>(4'000'000'001u), places_), std::nullopt);  // no account has this uid
  EXPECT_EQ(lookup(uid_, places_with_users(root_ / "absent")), std::nullopt);
}

// Real accounts whose homes lie outside any users folder, as the user database says: without
// a users folder the token is looked for in the home, and read with its user's own rights.
class TokenInTheAccountsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: real users";
    ASSERT_TRUE(alice_.ok() && bob_.ok());
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_TRUE(move_home(alice_, alice_home_));
    ASSERT_TRUE(move_home(bob_, bob_home_));
    write_owned(bob_home_ / ".config" / "Tarnwick" / "ipc_token", "bobs", bob_);
  }
  // usermod takes the account files' lock; another test may hold it a moment.
  static bool move_home(const ScopedUser& user, const fs::path& home) {
    return tarnwick::test_support::eventually(
        [&] {
          return tarnwick::test_support::run({"usermod", "--home", home.string(), user.name()}).exit_code ==
                 0;
        },
        5s, 100ms);
  }
  // The file and every folder down to it below base_, the user's own and private to him.
  void write_owned(const fs::path& file, const std::string& content, const ScopedUser& user) const {
    fs::create_directories(file.parent_path());
    for (fs::path p = file.parent_path(); p != base_; p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), user.uid(), user.gid()), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chown(file.c_str(), user.uid(), user.gid()), 0);
  }

  ScopedUser alice_{"ta"};
  ScopedUser bob_{"tb"};
  TempDir dir_{"tw-homes"};
  const fs::path base_ = dir_.path();
  const fs::path alice_home_ = base_ / "alice";
  const fs::path bob_home_ = base_ / "bob";
  const fs::path alice_token_ = alice_home_ / ".config" / "Tarnwick" / "ipc_token";
  const tarnwick::platform::Places places_ = places_with_users(std::nullopt);
};

TEST_F(TokenInTheAccountsHome, LinksReachWhatTheUserCouldReadAndNothingMore) {
  const fs::path root_only = base_ / "root-only";
  const struct {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> token;
  } rows[] = {
      {"the token in the home", [&] { write_owned(alice_token_, "alices\n", alice_); }, "alices"},
      {"a roaming folder that links to a folder of the user's own",
       [&] {
         write_owned(base_ / "alice-config" / "Tarnwick" / "ipc_token", "linked", alice_);
         fs::create_directory(alice_home_);
         ASSERT_EQ(::chown(alice_home_.c_str(), alice_.uid(), alice_.gid()), 0);
         fs::create_directory_symlink(base_ / "alice-config", alice_home_ / ".config");
       },
       "linked"},
      {"a link to another user's token",
       [&] {
         write_owned(alice_token_, "", alice_);
         fs::remove(alice_token_);
         fs::create_symlink(bob_home_ / ".config" / "Tarnwick" / "ipc_token", alice_token_);
       },
       std::nullopt},
      {"a link to a file of the user's that only root can reach",
       [&] {
         fs::create_directory(root_only);
         ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
         std::ofstream(root_only / "ipc_token") << "hidden";
         ASSERT_EQ(::chown((root_only / "ipc_token").c_str(), alice_.uid(), alice_.gid()), 0);
         write_owned(alice_token_, "", alice_);
         fs::remove(alice_token_);
         fs::create_symlink(root_only / "ipc_token", alice_token_);
       },
       std::nullopt},
  };
  for (const auto& row : rows) {
    fs::remove_all(alice_home_);
    fs::remove_all(base_ / "alice-config");
    fs::remove_all(root_only);
    row.make();
    EXPECT_EQ(lookup(alice_.uid(), places_), row.token) << row.what;
  }
  EXPECT_EQ(lookup(bob_.uid(), places_), "bobs");
}

TEST(TokensEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc ", "abc"));
  EXPECT_FALSE(tokens_equal("abd", "abc"));
  EXPECT_FALSE(tokens_equal("xbc", "abc"));
  EXPECT_FALSE(tokens_equal("", "abc"));
  EXPECT_TRUE(tokens_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
