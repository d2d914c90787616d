/*
 * Checks the request reader and the two line writers against fixed texts. A parameterized table
 * feeds each line to parse_envelope and expects either a refusal or the given auth and request.
 * The request writer's output, with its final newline removed, is read back through
 * parse_envelope, so writer and reader must agree. The response writer is compared byte for byte,
 * including its escapes and how it handles bytes that are not UTF-8.
 */
#include "src/ipc/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnwick::ipc;

// One table row. The name becomes the suffix of the generated test name. An empty request means
// the line must be refused.
struct Case {
  const char* name;
  std::string line;
  // empty: refused
  std::optional<Request> request;
  // Defaults to "t" so that only rows with a different auth spell it out, such as escapes_in_auth,
  // where the JSON escapes must decode to é, a quote and a backslash.
  std::string auth = "t";
};

// Builds the Connect alternative of Request so that rows can be compared with the parsed result
// through operator==.
Request connect(std::string config, bool killswitch) { return ConnectRequest{std::move(config), killswitch}; }

class EnvelopeTable : public ::testing::TestWithParam<Case> {};

// Refusal rows check only that no value came back. Accepted rows check both the auth text and the
// decoded request.
TEST_P(EnvelopeTable, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto parsed = parse_envelope(c.line);
  if (!c.request) {
    EXPECT_FALSE(parsed.has_value()) << c.line;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.line << " : " << parsed.error();
  EXPECT_EQ(parsed->auth, c.auth);
  EXPECT_EQ(parsed->request, *c.request);
}

// The accepted rows show the reader's latitude: members in any order, unknown members skipped
// whatever their shape, a variant given as a name or as {"Name":null}, and a positional form
// ["auth","request"]. The refused rows pin the strictness: exact case, no duplicate members,
// exactly one member in a variant object, valid UTF-8 with no lone surrogates or raw control
// bytes, and nothing after the value, not even a NUL byte.
const Case kCases[] = {
    // The client's own forms.
    {"status", R"({"auth":"t","request":"Status"})", StatusRequest{}},
    {"disconnect", R"({"auth":"t","request":"Disconnect"})", DisconnectRequest{}},
    {"connect", R"({"auth":"t","request":{"Connect":{"config":"[Interface]\nA=1","killswitch":true}}})",
     connect("[Interface]\nA=1", true)},
    // Accepted beyond the client's form.
    {"members_reversed", R"({"request":"Status","auth":"t"})", StatusRequest{}},
    {"array_form", R"(["t","Status"])", StatusRequest{}},
    {"unknown_member_skipped", R"({"auth":"t","x":{"auth":[1,{"request":null}]},"request":"Disconnect"})",
     DisconnectRequest{}},
    {"variant_object_null", R"({"auth":"t","request":{"Status":null}})", StatusRequest{}},
    {"disconnect_object_null", R"({"auth":"t","request":{"Disconnect":null}})", DisconnectRequest{}},
    {"connect_members_any_order_extra",
     R"({"auth":"t","request":{"Connect":{"killswitch":false,"mtu":1420,"config":"c"}}})",
     connect("c", false)},
    {"connect_array_body", R"({"auth":"t","request":{"Connect":["c",true]}})", connect("c", true)},
    {"whitespace_and_cr", " \t{ \"auth\" : \"t\" , \"request\" : \"Status\" }\r ", StatusRequest{}},
    {"escapes_in_auth", R"({"auth":"\u00e9\"\\","request":"Status"})", StatusRequest{}, "é\"\\"},
    {"utf8_config", "{\"auth\":\"t\",\"request\":{\"Connect\":{\"config\":\"é€😀\",\"killswitch\":false}}}",
     connect("é€😀", false)},
    // Refused.
    {"empty_line", "", std::nullopt},
    {"not_json", "hello", std::nullopt},
    {"connect_as_string", R"({"auth":"t","request":"Connect"})", std::nullopt},
    {"lower_case_variant", R"({"auth":"t","request":"status"})", std::nullopt},
    {"upper_case_member", R"({"Auth":"t","request":"Status"})", std::nullopt},
    {"status_with_empty_object", R"({"auth":"t","request":{"Status":{}}})", std::nullopt},
    {"status_with_value", R"({"auth":"t","request":{"Status":1}})", std::nullopt},
    {"unknown_variant_object", R"({"auth":"t","request":{"Reboot":null}})", std::nullopt},
    {"empty_request_object", R"({"auth":"t","request":{}})", std::nullopt},
    {"second_member_after_variant", R"({"auth":"t","request":{"Status":null,"x":1}})", std::nullopt},
    {"duplicate_auth", R"({"auth":"t","auth":"t","request":"Status"})", std::nullopt},
    {"duplicate_request", R"({"auth":"t","request":"Status","request":"Status"})", std::nullopt},
    {"missing_auth", R"({"request":"Status"})", std::nullopt},
    {"missing_request", R"({"auth":"t"})", std::nullopt},
    {"auth_not_string", R"({"auth":7,"request":"Status"})", std::nullopt},
    {"auth_null", R"({"auth":null,"request":"Status"})", std::nullopt},
    {"request_as_array", R"({"auth":"t","request":["Status"]})", std::nullopt},
    {"array_one_element", R"(["t"])", std::nullopt},
    {"array_three_elements", R"(["t","Status",1])", std::nullopt},
    {"array_swapped", R"(["Status","t"])", std::nullopt},
    {"connect_missing_killswitch", R"({"auth":"t","request":{"Connect":{"config":"c"}}})", std::nullopt},
    {"connect_missing_config", R"({"auth":"t","request":{"Connect":{"killswitch":true}}})", std::nullopt},
    {"connect_duplicate_config",
     R"({"auth":"t","request":{"Connect":{"config":"a","config":"b","killswitch":true}}})", std::nullopt},
    {"connect_killswitch_not_bool", R"({"auth":"t","request":{"Connect":{"config":"c","killswitch":1}}})",
     std::nullopt},
    {"connect_null_body", R"({"auth":"t","request":{"Connect":null}})", std::nullopt},
    {"connect_array_swapped", R"({"auth":"t","request":{"Connect":[true,"c"]}})", std::nullopt},
    {"trailing_value", R"({"auth":"t","request":"Status"} {})", std::nullopt},
    {"trailing_garbage", R"({"auth":"t","request":"Status"}x)", std::nullopt},
    {"unterminated", R"({"auth":"t","request":"Status")", std::nullopt},
    {"skipped_member_invalid", R"({"auth":"t","x":[1,],"request":"Status"})", std::nullopt},
    {"invalid_utf8", "{\"auth\":\"\xff\",\"request\":\"Status\"}", std::nullopt},
    {"overlong_utf8", "{\"auth\":\"\xc0\xaf\",\"request\":\"Status\"}", std::nullopt},
    {"lone_surrogate", R"({"auth":"\ud800","request":"Status"})", std::nullopt},
    {"raw_control_char", "{\"auth\":\"a\x01\",\"request\":\"Status\"}", std::nullopt},
    {"comment", R"({"auth":"t",/*x*/"request":"Status"})", std::nullopt},
    {"top_level_string", R"("Status")", std::nullopt},
    {"nul_after_value", std::string(R"({"auth":"t","request":"Status"})") + '\0', std::nullopt},
};

// Each instance is named after row.name, so names must be unique and use only letters, digits and
// underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Lines, EnvelopeTable, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(EnvelopeReader, DeepNestingInSkippedMemberIsRefusedOrSkippedWithoutCrash) {
  // 20000 opening brackets and then 20000 closing ones sit inside an unknown member. The assertion
  // requires that value to be skipped and the Status request after it still to be read.
  std::string deep =
      R"({"auth":"t","x":)" + std::string(20000, '[') + std::string(20000, ']') + R"(,"request":"Status"})";
  const auto parsed = parse_envelope(deep);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request, Request(StatusRequest{}));
}

TEST(RequestWriter, WritesTheClientsFormWhichReadsBackAndRefusesTextThatIsNotUtf8) {
  struct Row {
    Request request;
    std::string line;
  };
  const Row rows[] = {
      {StatusRequest{}, "{\"auth\":\"té\\\"\",\"request\":\"Status\"}\n"},
      {DisconnectRequest{}, "{\"auth\":\"té\\\"\",\"request\":\"Disconnect\"}\n"},
      {connect("[Interface]\n\x01é", false),
       "{\"auth\":\"té\\\"\",\"request\":{\"Connect\":{\"config\":\"[Interface]\\n\\u0001é\","
       "\"killswitch\":false}}}\n"},
  };
  for (const auto& row : rows) {
    const auto line = write_request_line("té\"", row.request);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, row.line);
    // Drops the '\n' that the writer appends, so the reader gets the JSON text alone.
    const auto read = parse_envelope(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->auth, "té\"");
    EXPECT_EQ(read->request, row.request);
    EXPECT_EQ(request_name(row.request), request_name(read->request));
  }
  EXPECT_FALSE(write_request_line("t\xff", StatusRequest{}).has_value());
  EXPECT_FALSE(write_request_line("t", connect("a\xc0\xaf", true)).has_value());
}

TEST(ResponseWriter, WritesCompactMembersInOrder) {
  struct Row {
    Response response;
    std::string line;
  };
  // Members always come in the order ok, error, connected, rx, tx. Members that do not apply to a
  // response kind are written as null. The largest 64-bit unsigned counter is printed in full,
  // with no rounding.
  const Row rows[] = {
      {Response::status(true, 812, 95),
       "{\"ok\":true,\"error\":null,\"connected\":true,\"rx\":812,\"tx\":95}\n"},
      {Response::status(false, 0, 0), "{\"ok\":true,\"error\":null,\"connected\":false,\"rx\":0,\"tx\":0}\n"},
      {Response::status(true, 18446744073709551615ull, 1),
       "{\"ok\":true,\"error\":null,\"connected\":true,\"rx\":18446744073709551615,\"tx\":1}\n"},
      {Response::failure("AUTH_FAILED"),
       "{\"ok\":false,\"error\":\"AUTH_FAILED\",\"connected\":null,\"rx\":null,\"tx\":null}\n"},
      {Response::success(), "{\"ok\":true,\"error\":null,\"connected\":null,\"rx\":null,\"tx\":null}\n"},
      // Accents stay plain UTF-8; quotes, backslashes and control characters are escaped.
      {Response::failure("clé privée invalide : \"x\"\\\n\t\x01\x7f"),
       "{\"ok\":false,\"error\":\"clé privée invalide : \\\"x\\\"\\\\\\n\\t\\u0001\x7f\",\"connected\":null,"
       "\"rx\":null,\"tx\":null}\n"},
      // A text that is not UTF-8 never breaks the line's JSON.
      {Response::failure("a\xff"
                         "b"),
       "{\"ok\":false,\"error\":\"a\xef\xbf\xbd"
       "b\",\"connected\":null,\"rx\":null,\"tx\":null}\n"},
  };
  // Compares the whole line, trailing newline included.
  for (const auto& row : rows) EXPECT_EQ(write_response_line(row.response), row.line);
}

}  // namespace
