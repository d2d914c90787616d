// Semantic versions: what is one, and which comes first.
#include <gtest/gtest.h>

#include "lib/updater/version.hpp"

using tarnwick::updater::compare;
using tarnwick::updater::parse_version;

namespace {

// The pre-release splits on dots, keeping a hyphen inside an identifier (x-y); everything after
// the plus stays whole as the build. The last check takes the largest 64-bit unsigned value as a
// major.
TEST(Version, ReadsTheWholeForm) {
  auto v = parse_version("1.22.333-rc.1.x-y+build.7-a");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.7-a");
  EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
}

// Each text breaks one rule: too few or many parts, a leading zero, a prefix or surrounding space,
// an empty identifier or build, a character outside letters, digits and hyphen, a sign, or one
// past the 64-bit maximum.
TEST(Version, RefusesWhatIsNotOne) {
  for (const char* text :
       {"",         "1",      "1.2",        "1.2.3.4",    "01.2.3", "1.02.3",
        "1.2.03",   "v1.2.3", " 1.2.3",     "1.2.3 ",     "1.2.3-", "1.2.3-rc..1",
        "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-rc_1", "1.-2.3", "18446744073709551616.0.0",
        "a.b.c",    "1.2.3-é"}) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "version invalide : \"" + std::string(text) + "\"");
  }
}

TEST(Version, OrdersByPrecedence) {
  // Each is below the next.
  const char* ascending[] = {
      "0.2.9",       "0.2.10",        "0.2.44-alpha",   "0.2.44-alpha.1", "0.2.44-alpha.beta",
      "0.2.44-beta", "0.2.44-beta.2", "0.2.44-beta.11", "0.2.44-rc.1",    "0.2.44",
      "0.2.45-0",    "0.2.45",        "0.3.0",          "1.0.0",          "10.0.0"};
  // Only adjacent pairs are checked, each both ways, so a compare that answers less in both
  // directions fails.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::is_lt(compare(*a, *b)));
    EXPECT_TRUE(std::is_gt(compare(*b, *a)));
  }
  // Build metadata takes no part in precedence.
  EXPECT_TRUE(std::is_eq(compare(*parse_version("0.2.44+a"), *parse_version("0.2.44+b"))));
  EXPECT_TRUE(std::is_eq(compare(*parse_version("0.2.44-rc.1"), *parse_version("0.2.44-rc.1"))));
  // Numeric identifiers compare as numbers of any length, and rank below alphanumeric ones.
  EXPECT_TRUE(std::is_lt(
      compare(*parse_version("1.0.0-99999999999999999999"), *parse_version("1.0.0-100000000000000000000"))));
  EXPECT_TRUE(std::is_lt(compare(*parse_version("1.0.0-999"), *parse_version("1.0.0-a"))));
}

}  // namespace
