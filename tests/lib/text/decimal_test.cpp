/*
 * Checks parse_unsigned against a caller's upper bound. It takes one optional plus followed by
 * decimal digits, and reports the first fault met reading left to right.
 */
#include "lib/text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarnwick::text {
namespace {

TEST(ParseUnsigned, CausesFromLeftToRight) {
  const struct {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    const char* cause;
  } cases[] = {
      {"", 255, {}, "cannot parse integer from empty string"},
      {"+", 255, {}, "invalid digit found in string"},
      {"-0", 255, {}, "invalid digit found in string"},
      {"++1", 255, {}, "invalid digit found in string"},
      {" 1", 255, {}, "invalid digit found in string"},
      {"25x6", 255, {}, "invalid digit found in string"},
      {"256x", 255, {}, "number too large to fit in target type"},
      {"256", 255, {}, "number too large to fit in target type"},
      {"+255", 255, 255, nullptr},
      {"000000000000000000000007", 255, 7, nullptr},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"18446744073709551616", UINT64_MAX, {}, "number too large to fit in target type"},
  };
  // Order decides the cause. In "256x" the value passes 255 before the x is reached, so overflow
  // is reported, while "25x6" fails on the digit first. A lone plus or a minus is an invalid
  // digit, and leading zeros and exactly UINT64_MAX are accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.cause);
    }
  }
}

}  // namespace
}  // namespace tarnwick::text
