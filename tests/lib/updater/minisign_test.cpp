// minisign files as the tool itself writes them, read and checked by our libsodium verifier.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

// Each test gets a fresh scratch folder holding two keys, release and other, and a package of
// about 100 KB. dir is declared first because both keys and file are built from its path.
class MinisignTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tw-minisign"};
  test::MinisignKey key{dir.path(), "release"};
  test::MinisignKey other{dir.path(), "other"};
  fs::path file = dir.path() / "package.bin";
  std::string content = std::string("#!/bin/sh\necho installer\n") + std::string(100000, 'x');

  // The package is written before every test, since the signatures are made over it.
  void SetUp() override { test::write_file(file, content); }
  // A parse failure counts as a test failure, but a default value is still returned so the test
  // can go on.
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
  // Both forms minisign_sign can produce are covered, and the trusted comment given to the tool
  // must come back unchanged.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = test::minisign_sign(key, file, legacy, "release 0.2.45");
    const auto sig = signature(text);
    EXPECT_EQ(sig.form, legacy ? updater::SignatureForm::legacy : updater::SignatureForm::prehashed);
    EXPECT_EQ(sig.trusted_comment, "release 0.2.45");
    const auto pk = public_key(key);
    // verify checks the content in memory and verify_file reads the package from disk; both must
    // accept.
    EXPECT_TRUE(updater::verify(pk, sig, content));
    EXPECT_TRUE(updater::verify_file(pk, sig, file));

    // The base64 readers take the whole key file and the whole signature file encoded as one
    // base64 string.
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
    // One flipped bit inside the content, or one appended byte, must each make verification fail.
    tampered[5000] ^= 1;
    auto bad = updater::verify(pk, sig, tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "signature invalide");
    EXPECT_FALSE(updater::verify(pk, sig, content + "x"));

    // Another key's signature, and our signature checked against another key of the same id.
    auto foreign = updater::verify(pk, signature(test::minisign_sign(other, file, legacy)), content);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "signature faite par une autre clé");
    // impostor carries the right id but other's key. The id check passes and the signature check
    // fails, giving the invalid-signature message, not the other-key one.
    updater::PublicKey impostor = public_key(other);
    impostor.id = pk.id;
    EXPECT_EQ(updater::verify(impostor, sig, content).error(), "signature invalide");

    // The trusted comment is covered by the global signature.
    updater::Signature recommented = sig;
    // One trailing space changes the trusted comment, so the global signature no longer matches
    // it.
    recommented.trusted_comment += " ";
    EXPECT_EQ(updater::verify(pk, recommented, content).error(),
              "commentaire de confiance non signé par la clé");
    // A legacy signature presented as prehashed (or the reverse) does not verify.
    updater::Signature reformed = sig;
    reformed.form = legacy ? updater::SignatureForm::prehashed : updater::SignatureForm::legacy;
    EXPECT_FALSE(updater::verify(pk, reformed, content));
  }
}

// A signature made here in the legacy form: Ed25519 over `content` itself, and the global
// signature over it and the trusted comment.
struct LegacySigner {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  // Each signer makes a fresh Ed25519 key pair, and the test calls sodium_init before constructing
  // one.
  LegacySigner() { crypto_sign_keypair(public_key.data(), secret_key.data()); }

  updater::PublicKey key() const {
    updater::PublicKey key;
    // A fixed id; the key and each signature both take it from key(), so they always match.
    key.id = {1, 2, 3, 4, 5, 6, 7, 8};
    key.key = public_key;
    return key;
  }
  updater::Signature sign(const std::string& content) const {
    updater::Signature sig;
    sig.form = updater::SignatureForm::legacy;
    sig.key_id = key().id;
    crypto_sign_detached(sig.signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         secret_key.data());
    sig.trusted_comment = "timestamp:1";
    // The global signature covers the 64 signature bytes followed by the trusted comment.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    crypto_sign_detached(sig.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         secret_key.data());
    return sig;
  }
};

// The legacy form is checked as the file streams by, with libsodium's group operations in place
// of its one-shot check over the content in memory: the two agree on every signature, the
// encodings libsodium refuses (S at or above the group order, R or the key of small order)
// included.
TEST_F(MinisignTest, TheStreamedLegacyCheckAgreesWithTheOneShotCheck) {
  ASSERT_GE(sodium_init(), 0);
  const LegacySigner signer;
  // The group order L, little-endian: S + L is the same scalar as S in another encoding.
  constexpr std::array<std::uint8_t, 32> order = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S, the signature's bytes 32 to 63, byte by byte with carry, little-endian. S and L
  // are both far below 2^256, so no carry is lost past the last byte.
  const auto plus_order = [&](updater::Signature sig) {
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = sig.signature[32 + i] + order[i] + carry;
      sig.signature[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    return sig;
  };
  // R is the first 32 bytes of the signature.
  const auto with_r = [](updater::Signature sig, std::array<std::uint8_t, 32> r) {
    std::copy(r.begin(), r.end(), sig.signature.begin());
    return sig;
  };
  // The neutral point encodes as y = 1, little-endian.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 32> order_two{};  // the point (0, -1), of order 2
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;

  // Contents run from empty to over 200 KB, each filled with fresh random bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
    SCOPED_TRACE(size);
    std::string message(size, '\0');
    randombytes_buf(message.data(), message.size());
    const updater::Signature good = signer.sign(message);
    updater::Signature flipped_s = good;
    // Byte 40 lies in S and byte 3 in R, so each change alters one half only.
    flipped_s.signature[40] ^= 0x04;
    updater::Signature flipped_r = good;
    flipped_r.signature[3] ^= 0x01;
    std::string tampered = message + "x";
    updater::PublicKey small_key = signer.key();
    // The good signature, checked against the identity point as the key.
    small_key.key = identity;

    const struct {
      const char* name;
      updater::PublicKey key;
      updater::Signature sig;
      std::string content;
      bool holds;
    } cases[] = {
        {"signed", signer.key(), good, message, true},
        {"another content", signer.key(), good, tampered, false},
        {"S changed", signer.key(), flipped_s, message, false},
        {"R changed", signer.key(), flipped_r, message, false},
        {"S plus the group order", signer.key(), plus_order(good), message, false},
        {"R the identity", signer.key(), with_r(good, identity), message, false},
        {"R of order two", signer.key(), with_r(good, order_two), message, false},
        {"a key of small order", small_key, good, message, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The file is rewritten for each case, so the streamed check reads exactly what the one-shot
      // check gets.
      test::write_file(file, c.content);
      const auto one_shot = updater::verify(c.key, c.sig, c.content);
      const auto streamed = updater::verify_file(c.key, c.sig, file);
      EXPECT_EQ(one_shot.has_value(), c.holds);
      EXPECT_EQ(streamed.has_value(), c.holds);
      // Every refusal from the streamed path must use the same message, whatever the cause.
      if (!c.holds) {
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), "signature invalide");
      }
    }
  }
}

// The highest resident size of a child process that checks `sig` over `package`, in KiB, and
// its verdict ("" when it holds).
std::pair<long, std::string> checked_in_a_child(const updater::PublicKey& key, const updater::Signature& sig,
                                                const fs::path& package) {
  // The child verifies, reads its own peak resident size, writes "<kib> <verdict>" into the pipe
  // and leaves with _exit, so the test framework's teardown never runs in the copy. A separate
  // process keeps the parent's memory out of the figure.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {-1, "pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const auto verdict = updater::verify_file(key, sig, package);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const std::string report = std::to_string(usage.ru_maxrss) + " " + (verdict ? "" : verdict.error());
    [[maybe_unused]] const auto written = ::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char chunk[256];
  // The parent closed its write end, so read reaches end of file once the child's end is closed
  // rather than waiting forever.
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::size_t space = report.find(' ');
  // No space means the child wrote nothing, for instance after a crash. -1 then fails the
  // ASSERT_GT checks below.
  if (space == std::string::npos) return {-1, "no report"};
  return {std::stol(report.substr(0, space)), report.substr(space + 1)};
}

// Anyone who can answer at the update address can send a legacy-form signature: "Ed", the key's
// id (which is public) and random bytes. Refusing it over a large package costs no more memory
// than refusing a prehashed one.
TEST_F(MinisignTest, AForgedLegacySignatureOverALargePackageCostsNoMoreMemoryThanAPrehashedOne) {
  const fs::path package = dir.path() / "large.bin";
  {
    std::ofstream out(package, std::ios::binary);
    // Writing one byte at offset 499,999,999 makes a 500,000,000-byte file without writing the
    // zeros before it.
    out.seekp(500'000'000 - 1);
    out.put('\1');  // sparse: made at once, read as zeros
  }
  const auto pk = public_key(key);
  updater::Signature forged;
  // The forgery carries the key's real id, so it gets past the id check and the package is
  // actually read.
  forged.key_id = pk.id;
  randombytes_buf(forged.signature.data(), forged.signature.size());
  randombytes_buf(forged.global_signature.data(), forged.global_signature.size());

  forged.form = updater::SignatureForm::prehashed;
  const auto [prehashed_kib, prehashed_verdict] = checked_in_a_child(pk, forged, package);
  forged.form = updater::SignatureForm::legacy;
  const auto [legacy_kib, legacy_verdict] = checked_in_a_child(pk, forged, package);
  EXPECT_EQ(prehashed_verdict, "signature invalide");
  EXPECT_EQ(legacy_verdict, "signature invalide");
  ASSERT_GT(prehashed_kib, 0);
  ASSERT_GT(legacy_kib, 0);
  RecordProperty("peak_kib_prehashed", std::to_string(prehashed_kib));
  RecordProperty("peak_kib_legacy", std::to_string(legacy_kib));
  // The legacy check may use at most 32 MiB more peak memory than the prehashed one.
  // RecordProperty keeps both figures in the test report.
  EXPECT_LE(legacy_kib, prehashed_kib + 32 * 1024) << "prehashed " << prehashed_kib << " KiB";
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
  const std::string good = test::minisign_sign(key, file);
  // The offset just past the n-th newline of the good signature file.
  const auto line_end = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return at;
  };
  std::string crlf;
  // A CRLF copy and a copy without the final newline must both still parse.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string no_final_newline = good.substr(0, good.size() - 1);
  EXPECT_TRUE(read_signature(crlf));
  EXPECT_TRUE(read_signature(no_final_newline));

  // The second line, the base64 signature, without its newline.
  std::string sig_line = good.substr(line_end(1), line_end(2) - line_end(1) - 1);
  std::string unknown_algorithm = good;
  // 74 bytes is the full signature length, here under an unknown two-letter prefix. The next case
  // puts only 73 bytes under "ED", one short.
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
  // Each malformed text must be refused with its own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_signature(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_EQ(read_signature_base64("not base64!").error(), "signature : base64 invalide");
  // Cut after three lines, before the global signature: valid base64 whose content is still
  // incomplete.
  EXPECT_EQ(read_signature_base64(test::base64(good.substr(0, line_end(3)))).error(),
            "signature : fichier incomplet");
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  const std::string good = test_support::read_file(key.public_file);
  // second is the offset of the key line; key_line drops the file's final newline.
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
      // libsodium took any byte from 0x80 up for '/': no symbol of base64, whatever it replaces.
      {"a byte above 0x7F for a symbol", good.substr(0, second) + "\xFF" + key_line.substr(1) + "\n",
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
  // The key file's base64 is 152 characters. Dropping the first leaves 151, not a multiple of
  // four, which the decoder refuses.
  EXPECT_EQ(key.public_base64().size(), 152u);
  EXPECT_EQ(read_public_key_base64(key.public_base64().substr(1)).error(), "clé publique : base64 invalide");
}

}  // namespace
