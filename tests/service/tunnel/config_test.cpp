/*
 * Tests the tunnel configuration parser and the key decoder. parse_config turns an INI-like text
 * of [Interface] and [Peer] sections into a TunnelConfig or an error string, and decode_key turns
 * base64 text into a Key. The helpers build expected keys and IPv4 addresses, and text_with builds
 * a minimal valid text so each case adds only the lines it exercises. Table tests run each row
 * under SCOPED_TRACE so a failure names its row. Errors are compared as exact strings, both the
 * French prefix and the detail after the colon, so changing either wording breaks these tests.
 */
#include "service/tunnel/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::tunnel {
namespace {

// Keys of bytes 0..31 and 100..131.
constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Decodes to key_from(100), as the typical-text test checks for the peer's public key.
constexpr const char* kPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// Builds the expected decoded key: byte i holds first + i, so key_from(0) matches kPriv and
// key_from(100) matches kPub.
Key key_from(std::uint8_t first) {
  Key k{};
  // The cast keeps each byte in range by wrapping modulo 256; with first 100 the bytes run 100,
  // 101, 102 and onward.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Octets go in written order, so v4(10, 66, 0, 2) is 10.66.0.2.
Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

// A complete text; `iface` and `peer` add lines after the mandatory ones of each section.
std::string text_with(const std::string& iface, const std::string& peer) {
  // Interface lines land after Address but before the [Peer] header, so they still count in
  // [Interface]; peer lines land after Endpoint at the very end. Both strings must end in a
  // newline, or the next fixed text would join their last line.
  return std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = 10.66.0.2/32\n" + iface +
         "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 198.51.100.7:51820\n" + peer;
}

// Checks that CRLF line ends, a leading comment line, spaces inside the header brackets, an unread
// PresharedKey value and an unchecked ListenPort do not disturb the fields that are read.
TEST(ParseConfig, ReadsEveryFieldOfATypicalText) {
  const std::string text = std::string("# account 42\r\n") +
                           "[Interface]\r\n"
                           "PrivateKey = " +
                           kPriv +
                           "\r\n"
                           "Address = 10.66.0.2/32, fd00::2/128\r\n"
                           "DNS = 1.1.1.1, 2606:4700::1111, dns.example\r\n"
                           "DNS = 9.9.9.9\r\n"
                           "MTU = 1280\r\n"
                           "ListenPort = 51000\r\n"
                           "\r\n"
                           "[ Peer ]\r\n"
                           "PublicKey = " +
                           kPub +
                           "\r\n"
                           "PresharedKey = garbage that is ignored\r\n"
                           "AllowedIPs = 192.168.0.0/16\r\n"
                           "AllowedIPs = 0.0.0.0/0, 10.0.0.1,\r\n"
                           "Endpoint = [2001:db8::1]:51820\r\n"
                           "PersistentKeepalive = 25";
  // The last line has no line end and must still be read, as the keepalive check shows.
  auto parsed = parse_config(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const TunnelConfig& c = *parsed;
  EXPECT_EQ(c.private_key, key_from(0));
  EXPECT_EQ(c.public_key, key_from(100));
  // The IPv6 entry after the comma does not displace the IPv4 address.
  EXPECT_EQ(c.address, v4(10, 66, 0, 2));
  // The IPv6 server and the host name on the first DNS line are dropped, and the second DNS line
  // appends rather than replaces.
  EXPECT_EQ(c.dns, (std::vector<Ipv4Address>{v4(1, 1, 1, 1), v4(9, 9, 9, 9)}));
  EXPECT_EQ(c.mtu, 1280u);
  EXPECT_EQ(c.allowed_ips, (std::vector<AllowedIp>{{v4(0, 0, 0, 0), 0}, {v4(10, 0, 0, 1), 32}}));
  ASSERT_TRUE(std::holds_alternative<Ipv6Address>(c.endpoint.address));
  EXPECT_EQ(to_string(c.endpoint.address), "2001:db8::1");
  EXPECT_EQ(c.endpoint.port, 51820);
  EXPECT_EQ(c.persistent_keepalive, std::optional<std::uint16_t>(25));
}

// With only the mandatory keys, MTU falls back to 1420, the lists stay empty and keepalive is
// absent.
TEST(ParseConfig, DefaultsWhenOptionalKeysAreAbsent) {
  auto parsed = parse_config(text_with("", ""));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->dns.empty());
  EXPECT_EQ(parsed->mtu, 1420u);
  EXPECT_TRUE(parsed->allowed_ips.empty());
  EXPECT_FALSE(parsed->persistent_keepalive.has_value());
  EXPECT_EQ(parsed->endpoint, (Endpoint{v4(198, 51, 100, 7), 51820}));
}

TEST(ParseConfig, SectionsAndKeysMatchInAnyCaseButOnlyExactly) {
  // Lower-case spelling reads the same as mixed case.
  const std::string lower = std::string("[interface]\nprivatekey=") + kPriv +
                            "\naddress=10.0.0.9\n[peer]\npublickey=" + kPub + "\nendpoint=192.0.2.1:1\n";
  auto a = parse_config(lower);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->address, v4(10, 0, 0, 9));

  // The Kelvin sign lower-cases to 'k', so it spells PrivateKey in full Unicode case folding.
  const std::string kelvin = std::string(
                                 "[INTERFACE]\nPRIVATE\xE2\x84\xAA"
                                 "EY = ") +
                             kPriv + "\nADDRESS = 10.0.0.9\n[PEER]\nPUBLICKEY = " + kPub +
                             "\nENDPOINT = 192.0.2.1:1\n";
  EXPECT_TRUE(parse_config(kelvin).has_value());

  // Keys before any header, in another section, or spelled with a space do nothing.
  const std::string ignored = std::string("PrivateKey = ") + kPriv + "\n[Interface2]\nPrivateKey = " + kPriv +
                              "\n[Interface]\nPrivate Key = " + kPriv + "\nAddress = 10.0.0.9\n";
  // The private key appears three times, yet none of those lines counts, so the parse fails on the
  // first required value.
  EXPECT_EQ(parse_config(ignored).error(), "clé privée manquante");
}

// A second [Interface] or [Peer] header reopens that section, and a later line of the same key
// replaces the earlier value.
TEST(ParseConfig, SectionsMayOpenAgainAndLaterLinesReplace) {
  const std::string text = text_with("Address = 10.1.1.1\nMTU = 1300\nMTU = abc\n",
                                     "Endpoint = 192.0.2.9:7\n[Interface]\nAddress = 10.2.2.2\n"
                                     "DNS = 8.8.8.8\n[Peer]\nPersistentKeepalive = 15\n"
                                     "PersistentKeepalive = off\n");
  auto parsed = parse_config(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->address, v4(10, 2, 2, 2));
  EXPECT_EQ(parsed->mtu, 1420u) << "an unreadable last MTU line brings back the default";
  EXPECT_EQ(parsed->endpoint, (Endpoint{v4(192, 0, 2, 9), 7}));
  EXPECT_EQ(parsed->dns, (std::vector<Ipv4Address>{v4(8, 8, 8, 8)}));
  // "off" clears the keepalive of 15 set by the line before it instead of keeping it.
  EXPECT_FALSE(parsed->persistent_keepalive.has_value());
}

// One row of FieldValues: iface and peer go to text_with, and the remaining members are the
// expected results, where empty braces for keepalive mean absent.
struct FieldCase {
  const char* name;
  std::string iface;
  std::string peer;
  std::uint64_t mtu;
  std::optional<std::uint16_t> keepalive;
  std::vector<AllowedIp> allowed;
  std::vector<Ipv4Address> dns;
};

TEST(ParseConfig, FieldValues) {
  const std::vector<FieldCase> cases = {
      {"mtu 1280", "MTU = 1280\n", "", 1280, {}, {}, {}},
      {"mtu 0", "MTU = 0\n", "", 0, {}, {}, {}},
      {"mtu with plus", "MTU = +1400\n", "", 1400, {}, {}, {}},
      {"mtu abc", "MTU = abc\n", "", 1420, {}, {}, {}},
      {"mtu negative", "MTU = -1\n", "", 1420, {}, {}, {}},
      {"mtu readable after unreadable", "MTU = x\nMTU = 1000\n", "", 1000, {}, {}, {}},
      {"keepalive 25", "", "PersistentKeepalive = 25\n", 1420, 25, {}, {}},
      {"keepalive 65535", "", "PersistentKeepalive = 65535\n", 1420, 65535, {}, {}},
      {"keepalive 70000", "", "PersistentKeepalive = 70000\n", 1420, {}, {}, {}},
      {"keepalive off", "", "PersistentKeepalive = off\n", 1420, {}, {}, {}},
      {"prefix 33 kept", "", "AllowedIPs = 10.0.0.0/33\n", 1420, {}, {{v4(10, 0, 0, 0), 33}}, {}},
      {"prefix 255 kept", "", "AllowedIPs = 10.0.0.0/+255\n", 1420, {}, {{v4(10, 0, 0, 0), 255}}, {}},
      {"address not masked", "", "AllowedIPs = 10.1.2.3/8\n", 1420, {}, {{v4(10, 1, 2, 3), 8}}, {}},
      {"no slash is /32", "", "AllowedIPs = 10.0.0.1\n", 1420, {}, {{v4(10, 0, 0, 1), 32}}, {}},
      {"trailing comma", "", "AllowedIPs = 0.0.0.0/0,\n", 1420, {}, {{v4(0, 0, 0, 0), 0}}, {}},
      {"empty pieces skipped",
       "",
       "AllowedIPs = , 1.0.0.0/8 ,, 2.0.0.0/8\n",
       1420,
       {},
       {{v4(1, 0, 0, 0), 8}, {v4(2, 0, 0, 0), 8}},
       {}},
      {"second line replaces",
       "",
       "AllowedIPs = 1.0.0.0/8, 2.0.0.0/8\nAllowedIPs = 3.0.0.0/8\n",
       1420,
       {},
       {{v4(3, 0, 0, 0), 8}},
       {}},
      {"empty line clears", "", "AllowedIPs = 1.0.0.0/8\nAllowedIPs =\n", 1420, {}, {}, {}},
      {"dns lines append",
       "DNS = 1.1.1.1\nDNS = 9.9.9.9, 8.8.8.8\n",
       "",
       1420,
       {},
       {},
       {v4(1, 1, 1, 1), v4(9, 9, 9, 9), v4(8, 8, 8, 8)}},
      {"dns skips v6 names and empties",
       "DNS = 1.1.1.1, ::1, dns.example, ,01.2.3.4\n",
       "",
       1420,
       {},
       {},
       {v4(1, 1, 1, 1)}},
  };
  // ASSERT inside the loop ends the whole test at the first row that fails to parse, so later rows
  // go unchecked until it passes.
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(text_with(c.iface, c.peer));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->mtu, c.mtu);
    EXPECT_EQ(parsed->persistent_keepalive, c.keepalive);
    EXPECT_EQ(parsed->allowed_ips, c.allowed);
    EXPECT_EQ(parsed->dns, c.dns);
  }
}

// The port is split off at the last colon, so the unbracketed 2001:db8::1:51820 still gives host
// 2001:db8::1 and port 51820. Nested brackets are stripped, a leading plus is accepted, and a
// v4-mapped address prints in IPv6 hex form.
TEST(ParseConfig, EndpointForms) {
  const struct {
    const char* value;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"[2001:db8::1]:51820", "2001:db8::1", 51820}, {"2001:db8::1:51820", "2001:db8::1", 51820},
      {"[[192.0.2.1]]:+1", "192.0.2.1", 1},          {"[::ffff:192.0.2.1]:0", "::ffff:c000:201", 0},
      {"192.0.2.1:65535", "192.0.2.1", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_config(text_with("", std::string("Endpoint = ") + c.value + "\n"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(to_string(parsed->endpoint.address), c.host);
    EXPECT_EQ(parsed->endpoint.port, c.port);
  }
}

// Each row must fail, and its message must match exactly; the detail after the colon is the inner
// reason or, for a value without a colon, the value itself.
TEST(ParseConfig, Errors) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty text", "", "clé privée manquante"},
      {"no interface section at all", std::string("[Peer]\nPublicKey = ") + kPub + "\nEndpoint = 1.2.3.4:5\n",
       "clé privée manquante"},
      {"no address", std::string("[Interface]\nPrivateKey = ") + kPriv + "\n", "adresse manquante"},
      {"no public key", std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = 10.0.0.2\n[Peer]\n",
       "clé publique du serveur manquante"},
      {"no endpoint",
       std::string("[Interface]\nPrivateKey = ") + kPriv +
           "\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " + kPub + "\n",
       "endpoint manquant"},
      {"v6 only address", text_with("Address = fd00::2/128\n", ""),
       "adresse invalide : invalid IPv4 address syntax"},
      {"address with space before slash", text_with("Address = 10.0.0.2 /32\n", ""),
       "adresse invalide : invalid IPv4 address syntax"},
      {"v6 allowed prefix", text_with("", "AllowedIPs = 0.0.0.0/0, ::/0\n"),
       "ip invalide : invalid IPv4 address syntax"},
      {"space before slash", text_with("", "AllowedIPs = 10.0.0.0 /8\n"),
       "ip invalide : invalid IPv4 address syntax"},
      {"space after slash", text_with("", "AllowedIPs = 10.0.0.0/ 8\n"),
       "préfixe invalide : invalid digit found in string"},
      {"prefix 256", text_with("", "AllowedIPs = 10.0.0.0/256\n"),
       "préfixe invalide : number too large to fit in target type"},
      {"prefix empty", text_with("", "AllowedIPs = 10.0.0.0/\n"),
       "préfixe invalide : cannot parse integer from empty string"},
      {"endpoint host name", text_with("", "Endpoint = vpn.example:51820\n"),
       "endpoint invalide : invalid IP address syntax"},
      {"endpoint without colon", text_with("", "Endpoint = 192.0.2.1\n"), "endpoint invalide : 192.0.2.1"},
      {"endpoint unspecified", text_with("", "Endpoint = 0.0.0.0:51820\n"),
       "endpoint invalide : pas une adresse d'hôte"},
      {"endpoint broadcast", text_with("", "Endpoint = 255.255.255.255:51820\n"),
       "endpoint invalide : pas une adresse d'hôte"},
      {"endpoint multicast", text_with("", "Endpoint = 239.1.2.3:51820\n"),
       "endpoint invalide : pas une adresse d'hôte"},
      {"endpoint v6 unspecified", text_with("", "Endpoint = [::]:51820\n"),
       "endpoint invalide : pas une adresse d'hôte"},
      {"endpoint v6 multicast", text_with("", "Endpoint = [ff02::1]:51820\n"),
       "endpoint invalide : pas une adresse d'hôte"},
      {"port too large", text_with("", "Endpoint = 192.0.2.1:65536\n"),
       "port invalide : number too large to fit in target type"},
      {"port empty", text_with("", "Endpoint = 192.0.2.1:\n"),
       "port invalide : cannot parse integer from empty string"},
      {"port with space", text_with("", "Endpoint = 192.0.2.1: 5\n"),
       "port invalide : invalid digit found in string"},
      {"comment after key", text_with(std::string("PrivateKey = ") + kPriv + " # mine\n", ""),
       "clé invalide : Invalid symbol 61, offset 43."},
      {"key of 36 bytes", text_with("", "PublicKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj\n"),
       "clé : 32 octets attendus"},
      // The first error ends the parse; the missing endpoint after it is never reached.
      {"first error wins", std::string("[Interface]\nAddress = nope\nPrivateKey = bad\n"),
       "adresse invalide : invalid IPv4 address syntax"},
  };
  // SCOPED_TRACE names the row, since every row shares the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The first text also lacks the public key, yet the private key is named; the second also lacks
// the endpoint, yet the address is named. Together with the Errors rows this gives the order
// private key, address, public key, endpoint.
TEST(ParseConfig, MissingValuesAreCheckedInOrder) {
  // Each text lacks everything from one point on; the first absent value is named.
  EXPECT_EQ(parse_config("[Interface]\nAddress = 10.0.0.2\n[Peer]\nEndpoint = 1.2.3.4:5\n").error(),
            "clé privée manquante");
  EXPECT_EQ(
      parse_config(std::string("[Interface]\nPrivateKey = ") + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\n")
          .error(),
      "adresse manquante");
}

// Only canonical padded base64 that decodes to exactly the key's size is accepted, after white
// space around it (Unicode spaces included) is trimmed. Missing or extra padding, stray bits in
// the last symbol, symbols outside the standard alphabet and data after the padding fail with the
// decoder's detail. Text that decodes cleanly to the wrong length, empty text included, fails with
// the length message instead.
TEST(DecodeKey, StrictCanonicalBase64) {
  const struct {
    const char* text;
    const char* error;  // nullptr: decodes to bytes 0..31
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", nullptr},
      {" \tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\xE3\x80\x80", nullptr},  // U+3000 trimmed
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "clé invalide : Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "clé invalide : Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",
       "clé invalide : Invalid last symbol 57, offset 42, decoded bits 111101."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8.", "clé invalide : Invalid symbol 46, offset 43."},
      {"AAECAwQFBgcICQoLDA0ODx=AREhMUFRYXGBkaGxwdHh8=", "clé invalide : Invalid symbol 61, offset 22."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-", "clé invalide : Invalid symbol 45, offset 43."},
      {"\xC3\xA9"
       "AAAA",
       "clé invalide : Invalid symbol 195, offset 0."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=A", "clé invalide : Invalid symbol 61, offset 43."},
      {"AAECA", "clé invalide : Invalid input length: 5"},
      {"AAECA===", "clé invalide : Invalid input length: 5"},
      {"", "clé : 32 octets attendus"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "clé : 32 octets attendus"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj", "clé : 32 octets attendus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = decode_key(c.text);
    // A null error marks a row that must decode, and it must give exactly key_from(0).
    if (c.error == nullptr) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(*key, key_from(0));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
