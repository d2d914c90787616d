#include "src/ipc/request_token.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::ipc::find_request_token;
using tarnwick::ipc::token_path_in_profile;
using tarnwick::ipc::tokens_equal;
using tarnwick::test_support::ScopedEnv;
using tarnwick::test_support::TempDir;

namespace {

std::string login_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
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
  // Looked up on another thread, so a lookup that blocks fails the test instead of hanging it.
  std::optional<std::string> lookup(uid_t uid) const {
    auto found = std::async(std::launch::async, [uid] { return find_request_token(uid); });
    if (found.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the token lookup did not return";
      std::quick_exit(1);  // the blocked thread cannot be joined
    }
    return found.get();
  }

  TempDir dir_{"tw-token"};
  const fs::path root_ = dir_.path();
  ScopedEnv users_{"TARNWICK_USERS", root_.string()};
  const uid_t uid_ = ::getuid();
  const std::string me_ = login_of(uid_);
};

TEST_F(RequestTokenTest, TheLayoutIsTheClientsOwn) {
  EXPECT_EQ(token_path_in_profile(root_ / "x"), token_file("x"));
}

TEST_F(RequestTokenTest, OnlyTheUsersOwnProfileCounts) {
  write_token(me_, "mine", 1'000);
  write_token("zz-other", "newer", 2'000'000'000);  // written later, in another profile
  write_token(me_ + "x", "prefix", 2'000'000'000);
  EXPECT_EQ(lookup(uid_), "mine");
  write_token(me_, "changed", 1'000);
  EXPECT_EQ(lookup(uid_), "changed");  // looked up afresh, not cached

  fs::remove(token_file(me_));
  EXPECT_EQ(lookup(uid_), std::nullopt);  // the others' files are never a fallback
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
    EXPECT_EQ(lookup(uid_), row.token) << row.content.substr(0, 20);
  }
}

TEST_F(RequestTokenTest, OnlyAPlainFileOwnedByTheUserThroughNoLinkCounts) {
  const TempDir elsewhere_dir("tw-token-elsewhere");
  const fs::path elsewhere = elsewhere_dir.path();
  const auto outside = token_path_in_profile(elsewhere);
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "outside";
  const bool root = uid_ == 0;

  // The token's folder in a profile, made with its parents.
  const auto made = [](const fs::path& p) {
    fs::create_directories(token_path_in_profile(p).parent_path());
    return token_path_in_profile(p);
  };
  const struct {
    const char* what;
    std::function<void(const fs::path& profile)> make;
    bool needs_root;
  } rows[] = {
      {"a link as the file", [&](const fs::path& p) { fs::create_symlink(outside, made(p)); }, false},
      {"a link as the Tarnwick folder",
       [&](const fs::path& p) {
         fs::create_directories(p / ".config");
         fs::create_directory_symlink(outside.parent_path(), p / ".config" / "Tarnwick");
       },
       false},
      {"a link as the roaming folder",
       [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_directory_symlink(elsewhere / ".config", p / ".config");
       },
       false},
      {"a link as the profile folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); },
       false},
      {"a named pipe", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(made(p).c_str(), 0600), 0); }, false},
      {"a folder", [&](const fs::path& p) { fs::create_directory(made(p)); }, false},
      {"a device",
       [&](const fs::path& p) { ASSERT_EQ(::mknod(made(p).c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       true},
      {"a file of another user",
       [&](const fs::path& p) {
         std::ofstream(made(p)) << "theirs";
         ASSERT_EQ(::chown(token_path_in_profile(p).c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& row : rows) {
    if (row.needs_root && !root) continue;
    const fs::path profile = root_ / me_;
    fs::remove_all(profile);
    row.make(profile);
    EXPECT_EQ(lookup(uid_), std::nullopt) << row.what;
  }
  fs::remove_all(root_ / me_);
  write_token(me_, "plain");
  EXPECT_EQ(lookup(uid_), "plain");
}

TEST_F(RequestTokenTest, UnknownUserOrMissingUsersFolderMeansNoToken) {
  write_token(me_, "mine");
  EXPECT_EQ(lookup(static_cast<uid_t>(4'000'000'001u)), std::nullopt);  // no account has this uid
  setenv("TARNWICK_USERS", (root_ / "absent").c_str(), 1);
  EXPECT_EQ(lookup(uid_), std::nullopt);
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
