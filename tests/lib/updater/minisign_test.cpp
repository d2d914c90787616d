// minisign files as the tool itself writes them, read and checked by our libsodium verifier.
#include <gtest/gtest.h>

#include "lib/updater/minisign.hpp"
#include "tests/lib/updater/update_server.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using updater::read_public_key;
using updater::read_public_key_base64;
using updater::read_signature;
using updater::read_signature_base64;

namespace {

class MinisignTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tw-minisign"};
  test::MinisignKey key{dir.path(), "release"};
  test::MinisignKey other{dir.path(), "other"};
  fs::path file = dir.path() / "package.bin";
  std::string content = std::string("#!/bin/sh\necho installer\n") + std::string(100000, 'x');

  void SetUp() override { test::write_file(file, content); }
  updater::PublicKey public_key(const test::MinisignKey& k) {
    auto parsed = read_public_key(test_support::read_file(k.public_file));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(updater::PublicKey{});
  }
  updater::Signature signature(const std::string& text) {
    auto parsed = read_signature(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(updater::Signature{});
  }
};

// Both forms the tool writes verify, from memory and from the file, and through the base64
// forms the build setting and the manifest carry.
TEST_F(MinisignTest, ToolSignaturesVerifyInBothForms) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = test::minisign_sign(key, file, legacy, "release 0.2.45");
    const auto sig = signature(text);
    EXPECT_EQ(sig.form, legacy ? updater::SignatureForm::legacy : updater::SignatureForm::prehashed);
    EXPECT_EQ(sig.trusted_comment, "release 0.2.45");
    const auto pk = public_key(key);
    EXPECT_TRUE(updater::verify(pk, sig, content));
    EXPECT_TRUE(updater::verify_file(pk, sig, file));

    auto from_base64 = read_public_key_base64(key.public_base64());
    ASSERT_TRUE(from_base64) << from_base64.error();
    auto sig64 = read_signature_base64(test::base64(text));
    ASSERT_TRUE(sig64) << sig64.error();
    EXPECT_TRUE(updater::verify_file(*from_base64, *sig64, file));
  }
}

TEST_F(MinisignTest, ForgeriesAreRefused) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto pk = public_key(key);
    const auto sig = signature(test::minisign_sign(key, file, legacy));

    std::string tampered = content;
    tampered[5000] ^= 1;
    auto bad = updater::verify(pk, sig, tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "signature invalide");
    EXPECT_FALSE(updater::verify(pk, sig, content + "x"));

    // Another key's signature, and our signature checked against another key of the same id.
    auto foreign = updater::verify(pk, signature(test::minisign_sign(other, file, legacy)), content);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "signature faite par une autre clé");
    updater::PublicKey impostor = public_key(other);
    impostor.id = pk.id;
    EXPECT_EQ(updater::verify(impostor, sig, content).error(), "signature invalide");

    // The trusted comment is covered by the global signature.
    updater::Signature recommented = sig;
    recommented.trusted_comment += " ";
    EXPECT_EQ(updater::verify(pk, recommented, content).error(),
              "commentaire de confiance non signé par la clé");
    // A legacy signature presented as prehashed (or the reverse) does not verify.
    updater::Signature reformed = sig;
    reformed.form = legacy ? updater::SignatureForm::prehashed : updater::SignatureForm::legacy;
    EXPECT_FALSE(updater::verify(pk, reformed, content));
  }
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
  const std::string good = test::minisign_sign(key, file);
  const auto line_end = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return at;
  };
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string no_final_newline = good.substr(0, good.size() - 1);
  EXPECT_TRUE(read_signature(crlf));
  EXPECT_TRUE(read_signature(no_final_newline));

  std::string sig_line = good.substr(line_end(1), line_end(2) - line_end(1) - 1);
  std::string unknown_algorithm = good;
  unknown_algorithm.replace(line_end(1), sig_line.size(), test::base64("Xx" + std::string(72, 'a')));
  std::string short_signature = good;
  short_signature.replace(line_end(1), sig_line.size(), test::base64("ED" + std::string(71, 'a')));
  std::string unpadded = good;
  unpadded.erase(line_end(2) - 2, 1);  // the line's last '=' of padding

  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "signature : fichier incomplet"},
      {"truncated after the signature line", good.substr(0, line_end(2)), "signature : fichier incomplet"},
      {"cut inside the last line", good.substr(0, good.size() - 20),
       "signature : signature globale illisible"},
      {"no untrusted comment", good.substr(11), "signature : commentaire non fiable manquant"},
      {"trusted comment misspelt", good.substr(0, line_end(2)) + "Trusted" + good.substr(line_end(2) + 7),
       "signature : commentaire de confiance manquant"},
      {"signature line not base64", good.substr(0, line_end(1)) + "!!!!\n" + good.substr(line_end(2)),
       "signature : ligne de signature illisible"},
      {"signature line unpadded", unpadded, "signature : ligne de signature illisible"},
      {"signature too short", short_signature, "signature : ligne de signature illisible"},
      {"unknown algorithm", unknown_algorithm, "signature : algorithme non pris en charge"},
      {"text after the last line", good + "more\n", "signature : texte en trop après la dernière ligne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_signature(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_EQ(read_signature_base64("not base64!").error(), "signature : base64 invalide");
  EXPECT_EQ(read_signature_base64(test::base64(good.substr(0, line_end(3)))).error(),
            "signature : fichier incomplet");
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  const std::string good = test_support::read_file(key.public_file);
  const std::size_t second = good.find('\n') + 1;
  const std::string key_line = good.substr(second, good.size() - second - 1);
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"only the comment", good.substr(0, second), "clé publique : fichier incomplet"},
      {"no comment", key_line + "\n" + key_line + "\n", "clé publique : commentaire non fiable manquant"},
      {"key line cut", good.substr(0, second) + key_line.substr(0, 40) + "\n",
       "clé publique : ligne de clé illisible"},
      {"key one byte short", good.substr(0, second) + test::base64("Ed" + std::string(39, 'k')) + "\n",
       "clé publique : ligne de clé illisible"},
      {"other algorithm", good.substr(0, second) + test::base64("EX" + std::string(40, 'k')) + "\n",
       "clé publique : algorithme non pris en charge"},
      {"two keys", good + key_line + "\n", "clé publique : texte en trop après la dernière ligne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_public_key(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_EQ(key.public_base64().size(), 152u);
  EXPECT_EQ(read_public_key_base64(key.public_base64().substr(1)).error(), "clé publique : base64 invalide");
}

}  // namespace
