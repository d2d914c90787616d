#include "src/ipc/request_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using tarnwick::ipc::find_request_token;
using tarnwick::ipc::tokens_equal;
using tarnwick::ipc::token_path_in_profile;
using tarnwick::test_support::ScopedEnv;
using tarnwick::test_support::TempDir;

namespace {

class RequestTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  // Writes a profile's token and sets its last-write time to `seconds` since 1970.
  fs::path write_token(const std::string& profile, const std::string& content, long seconds) {
    const auto path = token_path_in_profile(root_ / profile);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }
  TempDir dir_{"tw-token"};
  const fs::path root_ = dir_.path();
  ScopedEnv users_{"TARNWICK_USERS", root_.string()};
};

TEST_F(RequestTokenTest, NewestProfileWinsAndTheOtherUsersTokenFails) {
  write_token("alice", "aaaa", 1'700'000'000);
  write_token("bob", "bbbb", 1'700'000'100);
  fs::create_directories(root_ / "carol");  // a profile without a token is passed over
  EXPECT_EQ(find_request_token(), "bbbb");

  write_token("alice", "aaaa", 1'700'000'200);
  EXPECT_EQ(find_request_token(), "aaaa");  // looked up afresh, not cached
}

TEST_F(RequestTokenTest, TieKeepsTheEntryListedFirst) {
  write_token("p1", "one", 1'700'000'000);
  write_token("p2", "two", 1'700'000'000);
  write_token("p3", "three", 1'700'000'000);
  std::string first;
  for (const auto& entry : fs::directory_iterator(root_)) {
    first = entry.path().filename() == "p1" ? "one" : entry.path().filename() == "p2" ? "two" : "three";
    break;
  }
  EXPECT_EQ(find_request_token(), first);
}

TEST_F(RequestTokenTest, TrimsWhiteSpaceAndRefusesEmptyTokens) {
  const struct {
    std::string content;
    std::optional<std::string> token;
  } rows[] = {
      {"  abc\r\n", "abc"},
      {"\t\xc2\xa0" "abc\xe3\x80\x80", "abc"},  // no-break space and ideographic space are white space too
      {"a b", "a b"},
      {"abc\xe0\x80\xa0", "abc\xe0\x80\xa0"},  // an over-long form of a space is not white space
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
  };
  for (const auto& row : rows) {
    write_token("only", row.content, 1'700'000'000);
    EXPECT_EQ(find_request_token(), row.token) << row.content;
  }
}

TEST_F(RequestTokenTest, LinkedProfileFolderIsNotSearched) {
  const TempDir elsewhere_dir("tw-token-elsewhere");
  const fs::path& elsewhere = elsewhere_dir.path();
  ASSERT_FALSE(elsewhere.empty());
  const auto path = token_path_in_profile(elsewhere);
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "linked";
  fs::create_directory_symlink(elsewhere, root_ / "linked");
  EXPECT_EQ(find_request_token(), std::nullopt);

  write_token("real", "real", 1'000);  // older than the linked one, still the only candidate
  EXPECT_EQ(find_request_token(), "real");
}

TEST_F(RequestTokenTest, ChosenButUnreadableFileMeansNoToken) {
  write_token("old", "old", 1'000);
  const auto newest = write_token("new", "new", 2'000);
  fs::remove(newest);
  fs::create_directory(newest);  // metadata readable, content not: the older file is not tried
  EXPECT_EQ(find_request_token(), std::nullopt);
}

TEST_F(RequestTokenTest, MissingUsersFolderMeansNoToken) {
  setenv("TARNWICK_USERS", (root_ / "absent").c_str(), 1);
  EXPECT_EQ(find_request_token(), std::nullopt);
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
