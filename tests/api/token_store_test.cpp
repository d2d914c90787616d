/*
 * Checks the saved sign-in token through load_auth_token, save_auth_token, clear_auth_token and
 * auth_token_path. Each test runs against a fresh Profile, whose environment decides where the
 * token file lives. Saving stores a protected blob that dpapi_unprotect can open. Loading rewrites
 * an older clear-text file into that protected form. Every failure is reported as a French message
 * that ends with the system's own text.
 */
#include "src/api/token_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dpapi/dpapi.hpp"
#include "tests/api/support.hpp"

namespace fs = std::filesystem;
namespace api = tarnwick::api;
using tarnwick::test::read_file;
using tarnwick::test::write_file;

namespace {

class TokenStore : public ::testing::Test {
 protected:
  tarnwick::test::Profile profile;
  // profile is declared before file, and members are initialised in declaration order, so
  // token_file() is read from a Profile that is already built.
  fs::path file = profile.token_file();
};

TEST_F(TokenStore, MissingFile) {
  // With no file, loading fails with the system's text, while clearing still succeeds because
  // there is nothing to remove.
  EXPECT_EQ(api::load_auth_token().error(), "jeton absent : No such file or directory");
  EXPECT_TRUE(api::clear_auth_token());
  EXPECT_TRUE(fs::is_directory(profile.tarnwick_dir()));  // every use makes the folder
}

TEST_F(TokenStore, SaveStoresABlobOnlyThisUserCanOpenAndReplacesTheOld) {
  ASSERT_TRUE(api::save_auth_token("first-token"));
  ASSERT_TRUE(api::save_auth_token(" second token "));
  const std::string blob = read_file(file);
  // The clear word must not appear anywhere in the stored bytes, so the token has gone through
  // protection rather than being written as it is.
  EXPECT_EQ(blob.find("token"), std::string::npos);
  EXPECT_EQ(tarnwick::platform::dpapi_unprotect(blob).value(), " second token ");
  EXPECT_EQ(api::load_auth_token().value(), " second token ");  // protected tokens are not trimmed
  // A load of an already protected file leaves it byte for byte as it was; only clear text is ever
  // rewritten.
  EXPECT_EQ(read_file(file), blob);
  EXPECT_TRUE(api::clear_auth_token());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TokenStore, ClearTextOfAnOlderVersionIsMigrated) {
  fs::create_directories(profile.tarnwick_dir());
  // The spaces and line break around the token and a trailing two-byte sequence are trimmed; the
  // first load rewrites the file protected, and the second load reads that protected form.
  write_file(file, "  abc.DEF-123\xC2\xA0\r\n");
  EXPECT_EQ(api::load_auth_token().value(), "abc.DEF-123");
  EXPECT_EQ(tarnwick::platform::dpapi_unprotect(read_file(file)).value(), "abc.DEF-123");
  EXPECT_EQ(api::load_auth_token().value(), "abc.DEF-123");
  // Invalid bytes of a clear-text file become U+FFFD in the migrated token.
  write_file(file,
             "a\xFF"
             "b\n");
  EXPECT_EQ(api::load_auth_token().value(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(TokenStore, UnusableContentFailsAndStaysUntouched) {
  fs::create_directories(profile.tarnwick_dir());
  write_file(file, " \t\r\n ");
  // Content that trims to nothing is refused, and the file stays as it was, so nothing the user
  // had is lost.
  EXPECT_EQ(api::load_auth_token().error(), "jeton invalide");
  EXPECT_EQ(read_file(file), " \t\r\n ");

  // A protected blob whose plain text is not valid UTF-8 is refused, unlike clear text, which gets
  // replacement characters.
  const std::string blob = tarnwick::platform::dpapi_protect("ok\xC3(x").value();
  write_file(file, blob);
  EXPECT_EQ(api::load_auth_token().error(),
            "jeton invalide : invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(read_file(file), blob);
}

TEST_F(TokenStore, AppdataMissing) {
  // Without APPDATA, all four entry points fail with the same text.
  unsetenv("APPDATA");
  EXPECT_EQ(api::auth_token_path().error(), "APPDATA introuvable");
  EXPECT_EQ(api::load_auth_token().error(), "APPDATA introuvable");
  EXPECT_EQ(api::save_auth_token("t").error(), "APPDATA introuvable");
  EXPECT_EQ(api::clear_auth_token().error(), "APPDATA introuvable");
  // Protection comes first: when it fails, its text wins over the missing folder.
  write_file(profile.root() / "not-a-folder", "");
  setenv("XDG_DATA_HOME", (profile.root() / "not-a-folder").c_str(), 1);
  EXPECT_EQ(api::save_auth_token("t").error(), "échec chiffrement DPAPI");
}

TEST_F(TokenStore, FileSystemFailuresCarryTheSystemText) {
  write_file(profile.root() / "appdata", "a file where the folder should be");
  EXPECT_EQ(api::auth_token_path().error(), "dossier : Not a directory");
  EXPECT_EQ(api::save_auth_token("t").error(), "dossier : Not a directory");
  fs::remove(profile.root() / "appdata");

  fs::create_directories(file / "inside");  // the token's name taken by a folder
  EXPECT_EQ(api::save_auth_token("t").error(), "stockage du jeton impossible : Is a directory");
  // The token's name is taken by a folder that holds an entry, so both the save and the removal
  // fail with the system's reason.
  EXPECT_EQ(api::clear_auth_token().error(), "suppression du jeton : Directory not empty");
}

}  // namespace
