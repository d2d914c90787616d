/*
 * Tests the credential commands against real files in a test profile. credentials_save writes a
 * DPAPI-protected JSON blob to credentials.bin, credentials_get unprotects and parses it,
 * credentials_saved answers true whenever that file is there, even when it cannot be read, and
 * credentials_clear deletes it. store_plain writes any protected text directly, so malformed or
 * oversized content can be read without passing through save's checks. Answers are compared as raw
 * JSON text or through answer_of, which sorts them into resolved and rejected.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/commands/credentials.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "protocol/profile.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
namespace cmd = tarnwick::commands;
using tarnwick::test::answer_of;
using tarnwick::test::read_file;
using tarnwick::test::rejected;
using tarnwick::test::resolved;
using tarnwick::test::write_file;

namespace {

class Credentials : public ::testing::Test {
 protected:
  // The one file every credential command here reads or writes.
  fs::path file() const { return profile.tarnwick_dir() / "credentials.bin"; }
  // Puts `plain` in the file, protected for this user.
  void store_plain(const std::string& plain) {
    // The profile's tarnwick folder may not exist yet.
    fs::create_directories(file().parent_path());
    // value() throws when protection fails, so a broken DPAPI layer stops the test instead of
    // writing an empty file.
    write_file(
        file(),
        tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, plain).value());
  }
  const tarnwick::platform::Places& places() const { return profile.places(); }
  tarnwick::test::Profile profile;
};

TEST_F(Credentials, SavedTextsComeBackExactly) {
  // plain is the JSON the file must hold after the save, got what credentials_get answers; an
  // empty email is still saved and counted as saved, yet reads back as null.
  struct Case {
    std::string email, password, plain, got;
  } cases[] = {
      {"a@b.c", "pw", R"({"email":"a@b.c","password":"pw"})", R"({"email":"a@b.c","password":"pw"})"},
      {"a@b.c", "", R"({"email":"a@b.c","password":""})", R"({"email":"a@b.c","password":""})"},
      {"", "pw", R"({"email":"","password":"pw"})", "null"},
      {" \"zoé\"@x ", "p\\a\"s\ns ü", R"({"email":" \"zoé\"@x ","password":"p\\a\"s\ns ü"})",
       R"({"email":" \"zoé\"@x ","password":"p\\a\"s\ns ü"})"},
  };
  // Each save overwrites the previous one, so every read sees only its own case.
  for (const auto& c : cases) {
    ASSERT_EQ(cmd::credentials_save(places(), c.email, c.password), "true") << c.plain;
    EXPECT_EQ(tarnwick::platform::dpapi_unprotect(profile.places(), tarnwick::profile::kProductName,
                                                  read_file(file())),
              c.plain)
        << "the file holds the blob alone";
    EXPECT_EQ(cmd::credentials_get(places()), c.got) << c.plain;
    EXPECT_EQ(cmd::credentials_saved(places()), "true") << c.plain;
  }
}

// What a save accepts, a read gives back: texts at the bound come back whole even when every
// byte takes JSON's longest escape; one byte more is refused on save (the saved file stays) and
// on read alike.
TEST_F(Credentials, SaveAndReadTakeTheSameBound) {
  const std::string longest(cmd::kMaxCredentialText, '\x01');
  ASSERT_EQ(cmd::credentials_save(places(), longest, longest), "true");
  EXPECT_EQ(cmd::credentials_get(places()), tarnwick::json::write(cmd::Credentials{longest, longest}));

  const std::string blob = read_file(file());
  // One byte past the bound, first for the email, then for the password; the 8 MiB email shows
  // that a huge value gets the same message.
  const std::string one_more(cmd::kMaxCredentialText + 1, 'a');
  const std::string email_over = "adresse e-mail de plus de 4096 octets";
  const std::string password_over = "mot de passe de plus de 4096 octets";
  EXPECT_EQ(answer_of(cmd::credentials_save(places(), one_more, "pw")),
            rejected("écriture credentials : " + email_over));
  EXPECT_EQ(answer_of(cmd::credentials_save(places(), "a@b.c", one_more)),
            rejected("écriture credentials : " + password_over));
  EXPECT_EQ(answer_of(cmd::credentials_save(places(), std::string(8 << 20, 'a'), "pw")),
            rejected("écriture credentials : " + email_over));
  // The refused saves left the earlier blob untouched.
  EXPECT_EQ(read_file(file()), blob);

  // store_plain skips save's check, so the read side's own bound is tested.
  store_plain(tarnwick::json::write(cmd::Credentials{one_more, "pw"}));
  EXPECT_EQ(answer_of(cmd::credentials_get(places())), rejected("credentials : " + email_over));
  store_plain(tarnwick::json::write(cmd::Credentials{"a@b.c", one_more}));
  EXPECT_EQ(answer_of(cmd::credentials_get(places())), rejected("credentials : " + password_over));
}

TEST_F(Credentials, WhatTheFileHoldsDecidesTheAnswer) {
  // Reads are lenient about members: a missing or non-string password reads as empty, a non-string
  // email or a non-object gives null, and extra members and trailing white space are ignored. Only
  // text that is not one JSON value is rejected, with the parser's position.
  struct Case {
    const char* name;
    std::string plain;
    tarnwick::test::Answer got;
  } cases[] = {
      {"array", R"(["a@b.c","pw"])", resolved("null")},
      {"no password", R"({"email":"a@b.c"})", resolved(R"({"email":"a@b.c","password":""})")},
      {"password not a string", R"({"email":"a@b.c","password":7})",
       resolved(R"({"email":"a@b.c","password":""})")},
      {"email not a string", R"({"email":1,"password":"pw"})", resolved("null")},
      {"extra member, white space after", "{\"x\":1,\"password\":\"pw\",\"email\":\"e\"}\n",
       resolved(R"({"email":"e","password":"pw"})")},
      {"not JSON", "email=a", rejected("credentials : expected value at line 1 column 1")},
      {"trailing text", R"({"email":"e"} {})",
       rejected("credentials : trailing characters at line 1 column 15")},
  };
  for (const auto& c : cases) {
    store_plain(c.plain);
    EXPECT_EQ(answer_of(cmd::credentials_get(places())), c.got) << c.name;
  }
}

TEST_F(Credentials, NoFileAndForeignFiles) {
  EXPECT_EQ(answer_of(cmd::credentials_get(places())), rejected("aucun credential"));
  EXPECT_EQ(cmd::credentials_saved(places()), "false");

  // A blob of another user: protected under another key.
  {
    // A different data folder stands for another user: the blob lands in this profile's file, as
    // saved answering true shows, but is protected under another key.
    tarnwick::test_support::TempDir other("tw-other-user");
    ASSERT_EQ(cmd::credentials_save(profile.places_with_data(other.path()), "a@b.c", "pw"), "true");
  }
  EXPECT_EQ(answer_of(cmd::credentials_get(places())), rejected("échec déchiffrement DPAPI"));
  EXPECT_EQ(cmd::credentials_saved(places()), "true");
  // Text that was never protected fails exactly as a foreign blob does.
  write_file(file(), "plain text, never protected");
  EXPECT_EQ(answer_of(cmd::credentials_get(places())), rejected("échec déchiffrement DPAPI"));
  EXPECT_TRUE(fs::exists(file())) << "a damaged file stays until a save or a clear";
}

TEST_F(Credentials, ClearAlwaysAnswersFalse) {
  // clear answers false both when it deletes the file and when there is none.
  ASSERT_EQ(cmd::credentials_save(places(), "a@b.c", "pw"), "true");
  EXPECT_EQ(cmd::credentials_clear(places()), "false");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(cmd::credentials_clear(places()), "false") << "no file";
  EXPECT_EQ(cmd::credentials_saved(places()), "false");
}

TEST_F(Credentials, WithoutAppdata) {
  // Without an APPDATA folder, save and get are rejected, while saved and clear answer false.
  auto without = places();
  without.appdata.reset();
  EXPECT_EQ(answer_of(cmd::credentials_save(without, "a", "b")), rejected("dossier APPDATA introuvable"));
  EXPECT_EQ(answer_of(cmd::credentials_get(without)), rejected("dossier APPDATA introuvable"));
  EXPECT_EQ(cmd::credentials_saved(without), "false");
  EXPECT_EQ(cmd::credentials_clear(without), "false");
  // A folder that cannot be made.
  write_file(profile.root() / "blocker", "x");
  auto blocked = places();
  blocked.appdata = profile.root() / "blocker";
  EXPECT_EQ(answer_of(cmd::credentials_save(blocked, "a", "b")),
            rejected("création dossier credentials : Not a directory (os error 20)"));
}

}  // namespace
