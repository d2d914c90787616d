#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/json/writer.hpp"

namespace json = tarnwick::json;

namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, DoublesAreShortestAndKeepAFraction) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {10, "10.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {9.99, "9.99"},
      {0.1, "0.1"},
      {100000, "100000.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {1.5e-7, "0.00000015"},
      {1e-8, "1e-08"},
      {-4.25, "-4.25"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_double(out, c.in);
    EXPECT_EQ(out, c.out);
    // Reading the text back with std::stod must give the same double, so the shortest spelling is
    // still exact. -0.0 compares equal to 0.0 here, so only the text check above holds the sign.
    EXPECT_EQ(std::stod(out), c.in) << out;
  }
}

TEST(JsonWriter, IntegersAtTheLimits) {
  std::string out;
  // Both calls append to one buffer, as the comma between them in the expected text shows. The
  // minimum's magnitude is one more than the maximum's.
  json::append_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  json::append_integer(out, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808,9223372036854775807");
}

}  // namespace
