/*
 * Checks the WireGuard crypto building blocks against known answers and against definitions
 * rebuilt here: BLAKE2s and its keyed form, an HMAC and key-derivation chain over it, X25519,
 * ChaCha20-Poly1305 and XChaCha20-Poly1305 sealing, TAI64N stamps and the replay window. Where a
 * vector cannot be written through the library's API, the test calls libsodium's primitive
 * directly and compares the library's output for an equivalent nonce. reference_hmac is the
 * independent yardstick for both hmac_blake2s and kdf. The replay tests call accept only after
 * may_accept approves, as a receiver would.
 */
#include "lib/wireguard/crypto.hpp"
#include "lib/wireguard/packet_cipher.hpp"
#include "lib/wireguard/replay_window.hpp"
#include "lib/wireguard/tai64n.hpp"
#include "tests/lib/wireguard/hex.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string_view>

namespace tarnwick::wireguard {
namespace {

using test::array_of;
using test::tohex;
using test::unhex;

// Reinterprets the characters of s as unsigned bytes, built from its pointer and length.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(WireguardCrypto, Blake2sKnownAnswers) {
  // RFC 7693 appendix B, and the BLAKE2 reference answers for the keyed form (key 00..1f).
  EXPECT_EQ(tohex(blake2s({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // blake2s takes a list of chunks and hashes them as one message, so a split with an empty piece
  // must match the whole.
  EXPECT_EQ(tohex(blake2s({text("a"), text(""), text("bc")})), tohex(blake2s({text("abc")})));
  // An empty chunk list hashes the empty message.
  EXPECT_EQ(tohex(blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

  Key key{};
  // Key bytes run 0, 1, 2 and so on up to the last index.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  Hash keyed{};
  // The output length follows the array passed in, here a Hash.
  keyed_blake2s(key, {}, keyed);
  EXPECT_EQ(tohex(keyed), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  const std::uint8_t one[] = {0x00};
  keyed_blake2s(key, one, keyed);
  EXPECT_EQ(tohex(keyed), "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");

  // A 16-byte output is its own parameterisation, not a truncation of the 32-byte one.
  Mac short_mac{};
  keyed_blake2s(key, {}, short_mac);
  // The first 32 hex digits are the first 16 bytes of the 32-byte result, which the 16-byte form
  // must not equal.
  EXPECT_NE(tohex(short_mac), tohex(keyed).substr(0, 32));
}

// HMAC by its definition, built on the plain hash, to check the library's HMAC against.
Hash reference_hmac(Bytes key, Bytes message) {
  // HMAC works on a 64-byte block: the key is zero-padded to fill it.
  std::array<std::uint8_t, 64> block{};
  // A key longer than the block is first hashed to 32 bytes, and the remaining 32 block bytes stay
  // zero.
  if (key.size() > block.size()) {
    const Hash h = blake2s({key});
    std::copy(h.begin(), h.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, 64> inner{};
  std::array<std::uint8_t, 64> outer{};
  for (std::size_t i = 0; i < 64; ++i) {
    // The inner and outer pads XOR every block byte with 0x36 and 0x5c respectively.
    inner[i] = block[i] ^ 0x36;
    outer[i] = block[i] ^ 0x5c;
  }
  // Result is hash(outer || hash(inner || message)).
  const Hash inner_hash = blake2s({inner, message});
  return blake2s({outer, inner_hash});
}

TEST(WireguardCrypto, HmacAndKdfFollowTheirDefinitions) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto long_key = std::vector<std::uint8_t>(100, 0xaa);
  // The 32-byte key takes the zero-padding path and the 100-byte key the hash-first path, since
  // 100 exceeds 64.
  for (const auto& k : {key, long_key}) {
    EXPECT_EQ(tohex(hmac_blake2s(k, {text("message")})), tohex(reference_hmac(k, text("message"))));
    // Splitting the message into chunks must not change the MAC.
    EXPECT_EQ(tohex(hmac_blake2s(k, {text("mess"), text("age")})), tohex(reference_hmac(k, text("message"))));
  }

  const Hash chaining = array_of<Hash>("aa");
  const auto input = text("input keying material");
  std::array<Hash, 3> out{};
  kdf(chaining, input, out);
  // The chain rebuilt by hand: prk = HMAC(chaining, input), t1 = HMAC(prk, 0x01), t2 = HMAC(prk,
  // t1 || 0x02), t3 = HMAC(prk, t2 || 0x03); kdf must fill out with t1, t2 and t3 in that order.
  const Hash prk = reference_hmac(chaining, input);
  const std::uint8_t c1[] = {1};
  const Hash t1 = reference_hmac(prk, c1);
  std::vector<std::uint8_t> m2(t1.begin(), t1.end());
  m2.push_back(2);
  const Hash t2 = reference_hmac(prk, m2);
  std::vector<std::uint8_t> m3(t2.begin(), t2.end());
  m3.push_back(3);
  EXPECT_EQ(tohex(out[0]), tohex(t1));
  EXPECT_EQ(tohex(out[1]), tohex(t2));
  EXPECT_EQ(tohex(out[2]), tohex(reference_hmac(prk, m3)));

  // Asking for fewer outputs yields the same leading values, so the output count only shortens the
  // chain.
  std::array<Hash, 1> first{};
  kdf(chaining, input, first);
  EXPECT_EQ(first[0], out[0]);
}

TEST(WireguardCrypto, X25519Rfc7748) {
  const Key alice = array_of<Key>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = array_of<Key>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(tohex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tohex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared{};
  // x25519_shared reports success as a bool and writes the secret into its third argument.
  ASSERT_TRUE(x25519_shared(alice, x25519_public(bob), shared));
  EXPECT_EQ(tohex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // Section 5.2, first vector.
  const Key scalar = array_of<Key>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const Key point = array_of<Key>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  ASSERT_TRUE(x25519_shared(scalar, point, shared));
  EXPECT_EQ(tohex(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // A low-order point (here zero) gives an all-zero secret, which must be refused.
  EXPECT_FALSE(x25519_shared(alice, Key{}, shared));

  const Key generated = x25519_generate();
  // A generated key comes back clamped: the low three bits of byte 0 are clear, and byte 31 has
  // its top bit clear and bit 6 set.
  EXPECT_EQ(generated[0] & 7, 0);
  EXPECT_EQ(generated[31] & 0xc0, 0x40);
}

const std::string_view sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be "
    "it.";

TEST(WireguardCrypto, ChaCha20Poly1305Rfc8439) {
  // RFC 8439 section 2.8.2, through the primitive itself: its nonce (07000000 || 40..47) has a
  // non-zero first word, so it cannot be written as one of our counters.
  const Key key = array_of<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto rfc_nonce = unhex("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto expected = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  // Room for the ciphertext plus the tag that follows it.
  std::vector<std::uint8_t> rfc_sealed(sunscreen.size() + tag_size);
  unsigned long long sealed_len = 0;
  // The nullptr is libsodium's unused secret-nonce argument; zero means success.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(rfc_sealed.data(), &sealed_len, text(sunscreen).data(),
                                                      sunscreen.size(), ad.data(), ad.size(), nullptr,
                                                      rfc_nonce.data(), key.data()),
            0);
  EXPECT_EQ(tohex(rfc_sealed), tohex(expected));

  // Our nonce layout is four zero bytes and the counter little-endian: both our AEAD paths must
  // give what the primitive gives for that nonce.
  const std::uint64_t counter = 0x0807060504030201ull;
  // Counter 0x0807060504030201 little-endian gives bytes 01 through 08, after four zero bytes.
  const auto our_nonce = unhex("000000000102030405060708");
  std::vector<std::uint8_t> reference(sunscreen.size() + tag_size);
  // No associated data here, matching the empty ad passed to aead_seal below.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &sealed_len, text(sunscreen).data(),
                                                      sunscreen.size(), nullptr, 0, nullptr, our_nonce.data(),
                                                      key.data()),
            0);
  std::vector<std::uint8_t> sealed(sunscreen.size() + tag_size);
  aead_seal(key, counter, text(sunscreen), {}, sealed);
  EXPECT_EQ(tohex(sealed), tohex(reference));

  // Plaintext copied to the front, then the buffer grown to leave room for the tag.
  std::vector<std::uint8_t> in_place(text(sunscreen).begin(), text(sunscreen).end());
  in_place.resize(sunscreen.size() + tag_size);
  PacketCipher cipher(key);
  ASSERT_TRUE(cipher.valid());
  // Input and output share the same memory; padding 0 adds no zero bytes.
  ASSERT_TRUE(cipher.seal(counter, std::span(in_place).first(sunscreen.size()), 0, in_place.data()));
  EXPECT_EQ(tohex(in_place), tohex(reference));

  std::vector<std::uint8_t> opened(sunscreen.size());
  // open takes the whole sealed span, tag included, and writes only the plaintext.
  ASSERT_TRUE(cipher.open(counter, in_place, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), sunscreen);
  ASSERT_TRUE(aead_open(key, counter, sealed, {}, opened));
  // One flipped ciphertext bit must fail authentication; the next line restores it.
  in_place[3] ^= 1;
  EXPECT_FALSE(cipher.open(counter, in_place, opened.data()));
  in_place[3] ^= 1;
  // The right bytes under a different counter fail, because the nonce differs.
  EXPECT_FALSE(cipher.open(counter + 1, in_place, opened.data()));
  // Input shorter than a tag is refused.
  EXPECT_FALSE(cipher.open(counter, std::span(in_place).first(tag_size - 1), opened.data()));
  EXPECT_FALSE(aead_open(key, counter, sealed, ad, opened));  // wrong associated data
}

// A packet sealed from where it lies, with the zeros of its padding, is what the primitive makes
// of the packet and its zeros together, at every length around the cipher's 64-byte blocks and a
// packet's size; sealing in place gives the same; one cipher serves packet after packet.
TEST(WireguardCrypto, PacketSealedFromElsewhereWithPaddingMatchesThePrimitive) {
  const Key key = array_of<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  PacketCipher cipher(key);
  ASSERT_TRUE(cipher.valid());
  std::uint64_t counter = 5;
  // Sizes straddle the 16-byte Poly1305 and 64-byte ChaCha20 block edges.
  for (std::size_t size : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 129u, 1419u, 1420u, 8191u}) {
    for (std::size_t padding : {0u, 1u, 15u, 16u, 63u, 64u, 65u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", padding " + std::to_string(padding));
      // The reference plaintext is the payload followed by padding zeros, sealed as one message.
      std::vector<std::uint8_t> plain(size + padding, 0);
      // Payload pattern is i*31+7 truncated to a byte, e.g. 7, 38, 69 for i = 0, 1, 2.
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
      std::array<std::uint8_t, 12> nonce{};
      // Same layout as our_nonce above: bytes 4 to 11 hold the counter, least significant byte
      // first.
      for (int i = 0; i < 8; ++i)
        nonce[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(counter >> (8 * i));
      std::vector<std::uint8_t> reference(size + padding + tag_size);
      unsigned long long sealed_len = 0;
      ASSERT_EQ(
          crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &sealed_len, plain.data(), plain.size(),
                                                    nullptr, 0, nullptr, nonce.data(), key.data()),
          0);
      // Garbage where the padding goes: the seal must write its zeros itself.
      std::vector<std::uint8_t> sealed(size + padding + tag_size, 0xA5);
      // Only the payload is passed; seal must append padding zeros itself before encrypting.
      ASSERT_TRUE(cipher.seal(counter, std::span(plain).first(size), padding, sealed.data()));
      EXPECT_EQ(tohex(sealed), tohex(reference));
      std::vector<std::uint8_t> in_place(size + padding + tag_size, 0xA5);
      std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size), in_place.begin());
      // Payload at the front, 0xA5 in the padding area, sealed where it lies.
      ASSERT_TRUE(cipher.seal(counter, std::span(in_place).first(size), padding, in_place.data()));
      EXPECT_EQ(tohex(in_place), tohex(reference));
      // A fresh counter for each case while the one cipher object is reused.
      ++counter;
    }
  }
}

TEST(WireguardCrypto, XChaCha20Poly1305DraftVector) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  const Key key = array_of<Key>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The extended nonce is 24 bytes, which the plain ChaCha20-Poly1305 nonce cannot hold.
  const XNonce nonce = array_of<XNonce>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto expected = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> sealed(sunscreen.size() + tag_size);
  xaead_seal(key, nonce, text(sunscreen), ad, sealed);
  EXPECT_EQ(tohex(sealed), tohex(expected));
  std::vector<std::uint8_t> plain(sunscreen.size());
  ASSERT_TRUE(xaead_open(key, nonce, expected, ad, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), sunscreen);
  auto tampered = expected;
  // Flipping the top bit of the last tag byte must make open fail.
  tampered.back() ^= 0x80;
  EXPECT_FALSE(xaead_open(key, nonce, tampered, ad, plain));
}

TEST(WireguardCrypto, Tai64nOrdersByTime) {
  using namespace std::chrono;
  // Five nanoseconds past a whole second, so the nanosecond field is easy to read back.
  const system_clock::time_point t{seconds(1'700'000'000) + nanoseconds(5)};
  const Tai64n stamp = tai64n_from(t);
  // The last four bytes are the nanosecond count, 5, big-endian; the first eight encode the
  // seconds.
  EXPECT_EQ(tohex(stamp), "400000006553f10a00000005");
  EXPECT_TRUE(tai64n_after(tai64n_from(t + nanoseconds(1)), stamp));
  // t + 1 s - 6 ns stays in the same second with 999999999 ns, so a later nanosecond field alone
  // must count as after.
  EXPECT_TRUE(tai64n_after(tai64n_from(t + seconds(1) - nanoseconds(6)), stamp));
  // The comparison is strict: a stamp is not after itself.
  EXPECT_FALSE(tai64n_after(stamp, stamp));
  EXPECT_FALSE(tai64n_after(tai64n_from(t - nanoseconds(1)), stamp));
}

TEST(WireguardReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // Each counter is accepted once; with 3000 the highest seen, 3000 - width falls outside and 3000
  // - width + 1 is the oldest still inside, and limit and above are always refused.
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {5, true},
      {3, true},
      {5, false},
      {2, true},
      {2, false},
      {3000, true},
      {3000 - ReplayWindow::width, false},
      {3000 - ReplayWindow::width + 1, true},
      {1, false},
      {2999, true},
      {2999, false},
      // A jump far ahead clears the whole ring: old bits must not survive as false replays.
      {1'000'000, true},
      {999'999, true},
      {1'000'000 - ReplayWindow::width + 1, true},
      {1'000'000 - ReplayWindow::width + 1, false},
      {1'000'000 - ReplayWindow::width, false},
      {ReplayWindow::limit - 1, true},
      {ReplayWindow::limit, false},
      {~std::uint64_t{0}, false},
      {ReplayWindow::limit - 2, true},
  };
  // accept runs only for approved counters, so rejected steps leave the window unchanged.
  for (const Step& s : steps) {
    const bool ok = w.may_accept(s.counter);
    EXPECT_EQ(ok, s.accepted) << "counter " << s.counter;
    if (ok) w.accept(s.counter);
  }
}

TEST(WireguardReplayWindow, OutOfOrderBurstAcrossWordBoundaries) {
  ReplayWindow w;
  // Deliver 0..4095 in a shuffled but window-respecting order: every counter once.
  std::vector<std::uint64_t> order;
  // Sixteen blocks of 256, each delivered highest first, e.g. 255 down to 0, then 511 down to 256:
  // each counter lands at most 255 below the highest seen.
  for (std::uint64_t base = 0; base < 4096; base += 256)
    for (std::uint64_t i = 256; i-- > 0;) order.push_back(base + i);
  for (std::uint64_t c : order) {
    ASSERT_TRUE(w.may_accept(c)) << c;
    w.accept(c);
  }
  // After the burst, each of the last width counters is already recorded and must read as a
  // replay.
  for (std::uint64_t c = 4095 - ReplayWindow::width + 1; c < 4096; ++c) EXPECT_FALSE(w.may_accept(c)) << c;
}

}  // namespace
}  // namespace tarnwick::wireguard
