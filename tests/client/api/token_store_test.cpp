/*
 * Tests the saved session token in a private Profile. A save writes a protected blob that replaces
 * the old file and only the profile's own key opens. A clear-text file is accepted, trimmed and
 * rewritten protected; contents that cannot be a token are deleted. A key that cannot be read for
 * a moment, or content that is whitespace only or decrypts to text that is not valid UTF-8, leaves
 * the file as it was. The last tests pin the exact error texts for a missing APPDATA and for
 * file-system failures.
 */
#include "client/api/token_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dpapi/dpapi.hpp"
#include "protocol/profile.hpp"
#include "tests/client/api/support.hpp"

namespace fs = std::filesystem;
namespace api = tarnwick::api;
using tarnwick::test::read_file;
using tarnwick::test::write_file;

namespace {

class TokenStore : public ::testing::Test {
 protected:
  tarnwick::test::Profile profile;
  // Initialised from `profile`, which is declared first and so already built.
  fs::path file = profile.token_file();
};

TEST_F(TokenStore, MissingFile) {
  EXPECT_EQ(api::load_auth_token(profile.places()).error(), "jeton absent : No such file or directory");
  // Clearing a file that is not there counts as success.
  EXPECT_TRUE(api::clear_auth_token(profile.places()));
  EXPECT_TRUE(fs::is_directory(profile.tarnwick_dir()));  // every use makes the folder
}

TEST_F(TokenStore, SaveStoresABlobOnlyThisUserCanOpenAndReplacesTheOld) {
  ASSERT_TRUE(api::save_auth_token(profile.places(), "first-token"));
  // The second save replaces the first, and its spaces are stored as given.
  ASSERT_TRUE(api::save_auth_token(profile.places(), " second token "));
  const std::string blob = read_file(file);
  // Neither token's text appears in the file, so it holds no clear text.
  EXPECT_EQ(blob.find("token"), std::string::npos);
  EXPECT_EQ(
      tarnwick::platform::dpapi_unprotect(profile.places(), tarnwick::profile::kProductName, blob).value(),
      " second token ");
  EXPECT_EQ(api::load_auth_token(profile.places()).value(),
            " second token ");  // protected tokens are not trimmed
  // Loading a protected token leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(file), blob);
  EXPECT_TRUE(api::clear_auth_token(profile.places()));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TokenStore, ClearTextOfAnOlderVersionIsMigrated) {
  fs::create_directories(profile.tarnwick_dir());
  // The surrounding spaces, the trailing bytes and the CRLF are all trimmed. After the load the
  // file holds the trimmed token protected, and the second load reads that blob.
  write_file(file, "  abc.DEF-123\xC2\xA0\r\n");
  EXPECT_EQ(api::load_auth_token(profile.places()).value(), "abc.DEF-123");
  EXPECT_EQ(
      tarnwick::platform::dpapi_unprotect(profile.places(), tarnwick::profile::kProductName, read_file(file))
          .value(),
      "abc.DEF-123");
  EXPECT_EQ(api::load_auth_token(profile.places()).value(), "abc.DEF-123");
  // 11 punctuation, letter and digit characters plus 4085 x's makes 4096, the longest accepted;
  // the 4097-byte case below is refused. Its trailing newline is trimmed too.
  const std::string longest = "Az09-._~+/=" + std::string(4096 - 11, 'x');
  write_file(file, longest + "\n");
  EXPECT_EQ(api::load_auth_token(profile.places()).value(), longest);
}

// What an older version cannot have written is no token: it would fail every request, sign-in
// included. The file goes, so the next sign-in starts afresh.
TEST_F(TokenStore, WhatIsNotAnIssuedTokenIsNoTokenAndIsRemoved) {
  fs::create_directories(profile.tarnwick_dir());
  const std::string own_blob =
      tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, "my-token")
          .value();
  // Each is content that cannot hold an issued token: blobs the own key rejects, and clear text
  // outside the allowed characters or over 4096 bytes. Each gives the same error and has its file
  // deleted.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"another user's blob", profile.blob_of_another_user("their-token")},
      {"a half-written blob", own_blob.substr(0, own_blob.size() / 2)},
      {"a damaged blob", std::string(own_blob).replace(own_blob.size() - 1, 1, 1, own_blob.back() ^ 1)},
      {"invalid UTF-8",
       "a\xFF"
       "b"},
      {"a letter outside ASCII", "abc\xC3\xA9"},
      {"a control byte inside", std::string("ab\0cd", 5)},
      {"a space inside", "ab cd"},
      {"one byte too long", std::string(4097, 'x')},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(api::load_auth_token(profile.places()).error(), "jeton invalide") << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

// The key is read anew on every load; a moment in which it cannot be read loses no sign-in.
TEST_F(TokenStore, AKeyThatCannotBeReadForAMomentKeepsTheToken) {
  ASSERT_TRUE(api::save_auth_token(profile.places(), "my-token"));
  const std::string blob = read_file(file);
  // The profile's protection key, under the data folder the profile set.
  const fs::path key = profile.root() / "data" / "Tarnwick" / "protect.key";
  const fs::path aside = profile.root() / "key-aside";
  // Each give_back undoes its take, so every case starts with the key back in place.
  const struct {
    const char* name;
    void (*take)(const fs::path& key, const fs::path& aside);
    void (*give_back)(const fs::path& key, const fs::path& aside);
  } cases[] = {
      {"key refused for its rights",
       [](const fs::path& k, const fs::path&) {
         // Adding group read makes the key refused, as the expected error shows; removing it
         // restores the original rights.
         fs::permissions(k, fs::perms::group_read, fs::perm_options::add);
       },
       [](const fs::path& k, const fs::path&) {
         fs::permissions(k, fs::perms::group_read, fs::perm_options::remove);
       }},
      {"key folder out of reach",
       [](const fs::path& k, const fs::path& a) { fs::rename(k.parent_path(), a); },
       [](const fs::path& k, const fs::path& a) { fs::rename(a, k.parent_path()); }},
      {"key name taken by a folder",
       [](const fs::path& k, const fs::path& a) {
         fs::rename(k, a);
         fs::create_directory(k);
       },
       [](const fs::path& k, const fs::path& a) {
         fs::remove(k);
         fs::rename(a, k);
       }},
  };
  for (const auto& c : cases) {
    c.take(key, aside);
    // A decryption failure caused by the key keeps the file unchanged, and the token loads again
    // once the key is back.
    EXPECT_EQ(api::load_auth_token(profile.places()).error(), "échec déchiffrement DPAPI") << c.name;
    EXPECT_EQ(read_file(file), blob) << c.name;
    c.give_back(key, aside);
    EXPECT_EQ(api::load_auth_token(profile.places()).value_or(""), "my-token") << c.name;
  }
}

TEST_F(TokenStore, UnusableContentFailsAndStaysUntouched) {
  fs::create_directories(profile.tarnwick_dir());
  // Whitespace only trims to nothing: it is invalid, yet unlike the cases above the file stays.
  write_file(file, " \t\r\n ");
  EXPECT_EQ(api::load_auth_token(profile.places()).error(), "jeton invalide");
  EXPECT_EQ(read_file(file), " \t\r\n ");

  // This token decrypts but is not valid UTF-8; the error names the offset 2, and the file is
  // kept.
  const std::string blob =
      tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, "ok\xC3(x")
          .value();
  write_file(file, blob);
  EXPECT_EQ(api::load_auth_token(profile.places()).error(),
            "jeton invalide : invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(read_file(file), blob);
}

TEST_F(TokenStore, AppdataMissing) {
  auto places = profile.places();
  places.appdata.reset();
  // With no APPDATA, every operation fails with the same text.
  EXPECT_EQ(api::auth_token_path(places).error(), "APPDATA introuvable");
  EXPECT_EQ(api::load_auth_token(places).error(), "APPDATA introuvable");
  EXPECT_EQ(api::save_auth_token(places, "t").error(), "APPDATA introuvable");
  EXPECT_EQ(api::clear_auth_token(places).error(), "APPDATA introuvable");
  // Protection comes first: when it fails, its text wins over the missing folder.
  write_file(profile.root() / "not-a-folder", "");
  // A plain file given as the data folder is what makes protection fail here.
  places.data_home = profile.root() / "not-a-folder";
  EXPECT_EQ(api::save_auth_token(places, "t").error(), "échec chiffrement DPAPI");
}

TEST_F(TokenStore, FileSystemFailuresCarryTheSystemText) {
  // A file where the APPDATA folder belongs makes the folder step fail, and the system's text
  // follows the prefix.
  write_file(profile.root() / "appdata", "a file where the folder should be");
  EXPECT_EQ(api::auth_token_path(profile.places()).error(), "dossier : Not a directory");
  EXPECT_EQ(api::save_auth_token(profile.places(), "t").error(), "dossier : Not a directory");
  fs::remove(profile.root() / "appdata");

  // A non-empty folder under the token's name: a save cannot replace it and a clear cannot remove
  // it.
  fs::create_directories(file / "inside");  // the token's name taken by a folder
  EXPECT_EQ(api::save_auth_token(profile.places(), "t").error(),
            "stockage du jeton impossible : Is a directory");
  EXPECT_EQ(api::clear_auth_token(profile.places()).error(), "suppression du jeton : Directory not empty");
}

}  // namespace
