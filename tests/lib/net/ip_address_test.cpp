/*
 * Checks that parse_ip takes only bare IPv4 and IPv6 literals: no leading zeros, zone, brackets,
 * sign or trailing text. Accepted addresses print in IPv6's compressed lower-case form.
 * Ipv4Address's packing of its octets into one number is checked as well.
 */
#include "lib/net/ip_address.hpp"

#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

TEST(ParseIp, LiteralsOnly) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.4 ", nullptr},
      {"+1.2.3.4", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:::2", nullptr},
      {"::1::2", nullptr},
      {"00001::", nullptr},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1.2.3.4::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ip(c.text);
    // A null canonical means refusal. Otherwise the parse is printed back and must match, so each
    // accepted case fixes the printed form too. For example, 1:0:0:2:0:0:0:3 compresses the longer
    // zero run to give 1:0:0:2::3.
    if (c.canonical == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(to_string(*got), c.canonical);
    }
  }
}

// The one number is what the routes and filters compare: the first octet in the high byte.
TEST(Ipv4Address, AsOneNumberFirstOctetHigh) {
  // The octets 192, 0, 2, 1 are the bytes C0 00 02 01, high to low, giving 0xC0000201.
  EXPECT_EQ((Ipv4Address{{192, 0, 2, 1}}).to_uint(), 0xC0000201u);
  EXPECT_EQ((Ipv4Address{{0, 0, 0, 255}}).to_uint(), 0xFFu);
}

}  // namespace
}  // namespace tarnwick::net
