/*
 * Tests the request protocol's reading and writing of lines. A table of lines is each accepted
 * into an auth and a request or refused, mutants of those lines must get the same verdict from
 * parse_envelope as from json::read<RequestEnvelope>, lines of 65535 bytes must parse within a
 * memory bound, and the request and response writers must give exact text. The memory bound is
 * measured by replacing the global operator new and delete: each block's usable size is added to a
 * live count that raises a peak, and peak_allocated_during resets that peak to the live count
 * before running a call.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

// Every allocation of this test binary is counted, so a test can see the most memory a call had
// at once.
namespace {
// Counts the allocator's usable size of each block, not the size asked for, so rounding is
// included; uncounted subtracts the same measure, so the count comes back to where it was once a
// block is freed.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// A request for zero bytes takes one, so a distinct non-null pointer comes back as operator new
// must give; a failed malloc throws bad_alloc.
void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes += ::malloc_usable_size(p);
  // Raises peak_bytes to now only while now is above it; a failed exchange reloads peak with the
  // stored value, so a larger peak stored meanwhile ends the loop and is never lowered.
  for (std::size_t peak = peak_bytes; now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}
// Deleting a null pointer does nothing and changes no count.
void uncounted(void* p) {
  if (p == nullptr) return;
  live_bytes -= ::malloc_usable_size(p);
  std::free(p);
}

// The most memory allocated at once during `call`, beyond what was allocated before it.
template <class F>
std::size_t peak_allocated_during(F&& call) {
  // Resetting the peak to the current live count keeps an earlier, higher peak out of the result;
  // with 1000 bytes live before and a peak of 5000 during the call, the result is 4000.
  const std::size_t before = live_bytes;
  peak_bytes = before;
  call();
  return peak_bytes - before;
}
}  // namespace

// Every plain and array new and delete of the binary goes through the counters; the sized deletes
// ignore the size given and measure the block themselves.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace tarnwick::request_protocol;

// A row with no request must be refused; auth defaults to "t", the value most rows carry.
struct Case {
  const char* name;
  std::string line;
  // empty: refused
  std::optional<Request> request;
  std::string auth = "t";
};

// Wraps a ConnectRequest in a Request so rows can compare it with == against the parsed variant.
Request connect(std::string config, bool killswitch) { return ConnectRequest{std::move(config), killswitch}; }

class EnvelopeTable : public ::testing::TestWithParam<Case> {};

// A refused row checks only that there is no value; an accepted row must match both the auth and
// the request.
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

// These rows also seed the mutation test below, so each new row widens that search as well.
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

// Each row's name becomes its test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, EnvelopeTable, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The assertion requires acceptance: 20000 opening then 20000 closing brackets inside the unknown
// member x are skipped and the Status request after them is still read.
TEST(EnvelopeReader, DeepNestingInSkippedMemberIsRefusedOrSkippedWithoutCrash) {
  std::string deep =
      R"({"auth":"t","x":)" + std::string(20000, '[') + std::string(20000, ']') + R"(,"request":"Status"})";
  const auto parsed = parse_envelope(deep);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request, Request(StatusRequest{}));
}

// The request line is read as it is parsed; the envelope's record reader, which tokenises the
// whole line first, is what it must agree with: on every line, the same refusal or the same
// envelope. Mutants of the table's lines, cut and spliced with the protocol's own tokens, reach
// the corners of both.
TEST(EnvelopeReader, AgreesWithTheRecordReaderOnMutatedLines) {
  // Structural characters, literals, the protocol's member and variant names, escapes, an invalid
  // byte, a NUL and a three-byte sequence, inserted or put in place of text at random positions.
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           "\"",
                                           ",",
                                           ":",
                                           " ",
                                           "null",
                                           "true",
                                           "false",
                                           "0",
                                           "-1",
                                           "1e999",
                                           "\\",
                                           "\"auth\"",
                                           "\"request\"",
                                           "\"Status\"",
                                           "\"Disconnect\"",
                                           "\"Connect\"",
                                           "\"config\"",
                                           "\"killswitch\"",
                                           "\"x\"",
                                           "\xff",
                                           std::string(1, '\0'),
                                           "\xef\xbb\xbf",
                                           "\\u00e9",
                                           "\\ud800"};
  // A fixed seed gives the same mutants on every run, so a disagreement found once comes back on
  // the next run.
  std::mt19937 random(41);
  // Returns a value from 0 to n - 1; n is at least one at every call here.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t accepted = 0;
  std::size_t lines = 0;
  for (const auto& seed : kCases) {
    // About 4000 mutants for each of the 50 rows, some 200000 lines in all.
    for (int i = 0; i < 4000; ++i) {
      std::string line = seed.line;
      for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
        // at may equal the line's size, so text can be added at the end; length is cut to what
        // remains after at, so erase and replace stay in range, and at the end it is zero.
        const std::size_t at = below(line.size() + 1);
        const std::size_t length = std::min(below(6), line.size() - at);
        switch (below(4)) {
          case 0: line.insert(at, pieces[below(pieces.size())]); break;
          case 1: line.erase(at, length); break;
          case 2: line.replace(at, length, pieces[below(pieces.size())]); break;
          // Copies a piece of the line itself to another random place, splicing the line's own
          // tokens together.
          default: line.insert(below(line.size() + 1), line.substr(at, length)); break;
        }
      }
      const auto streamed = parse_envelope(line);
      // A line holding a NUL is not given to the record reader and counts as refused by it, so
      // parse_envelope must refuse it too.
      const auto recorded = line.find('\0') == std::string::npos ? tarnwick::json::read<RequestEnvelope>(line)
                                                                 : std::unexpected(std::string("NUL"));
      ++lines;
      // Stops at the first disagreement, showing the line and the record reader's error.
      ASSERT_EQ(streamed.has_value(), recorded.has_value())
          << "line: " << line << "\nrecord reader: " << (recorded ? "accepts" : recorded.error());
      if (!streamed) continue;
      ++accepted;
      EXPECT_EQ(streamed->auth, recorded->auth) << line;
      EXPECT_EQ(streamed->request, recorded->request) << line;
    }
  }
  // Both outcomes were compared many times.
  EXPECT_GT(accepted, 1000u);
  // lines - accepted is the number of refused mutants; both thresholds keep either verdict from
  // going untested.
  EXPECT_GT(lines - accepted, 100000u);
}

// What reading a line of the longest length costs, whatever it holds: at most four bytes per byte
// of the line (a long string is held twice while the parser reads it, as read and as decoded, in
// buffers that grow by doubling), where a list of its tokens would cost some eighty per token.
TEST(EnvelopeReader, ReadingALongLineCostsLittleMoreThanTheLine) {
  // Appends unit while head, unit and tail together stay within kLine, then adds tail, so each
  // filled line is as long as the bound allows.
  constexpr std::size_t kLine = 65535;
  auto filled = [](std::string head, const std::string& unit, const std::string& tail) {
    while (head.size() + unit.size() + tail.size() <= kLine) head += unit;
    return head + tail;
  };
  // 65535 / 2 - 40 = 32727 opening brackets, matched by as many closing ones; with the 35 other
  // bytes the line is 65489 bytes, within kLine.
  const std::string deep_half(kLine / 2 - 40, '[');
  struct Row {
    const char* what;
    std::string line;
    bool accepted;
  };
  // Refused rows: brackets never closed, a top-level array of many elements rather than two, and
  // auth repeated; the deep member, the many unknown members and the long auth are accepted.
  const Row rows[] = {
      {"opening brackets", std::string(kLine, '['), false},
      {"deep skipped member",
       R"({"auth":"t","request":"Status","x":)" + deep_half + std::string(deep_half.size(), ']') + "}", true},
      {"many skipped members", filled(R"({"auth":"t","request":"Status")", R"(,"a":0)", "}"), true},
      {"many array elements", filled("[", "0,", "0]"), false},
      {"many known members", filled("{", R"("auth":"t",)", R"("request":"Status"})"), false},
      {"long auth", R"({"auth":")" + std::string(kLine - 40, 'a') + R"(","request":"Status"})", true},
  };
  for (const auto& row : rows) {
    ASSERT_LE(row.line.size(), kLine) << row.what;
    bool accepted = false;
    // Only parse_envelope runs inside the measured call; the line was built before, so its own
    // memory is in the baseline.
    const std::size_t peak = peak_allocated_during([&] { accepted = parse_envelope(row.line).has_value(); });
    EXPECT_EQ(accepted, row.accepted) << row.what;
    // 4 * 65535 = 262140 bytes at most.
    EXPECT_LE(peak, 4 * kLine) << row.what;
  }
}

// The auth holds a non-ASCII letter and a quote, which the writer escapes; each written line ends
// in a line feed, which is cut off before it is read back.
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
    const auto read = parse_envelope(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->auth, "té\"");
    EXPECT_EQ(read->request, row.request);
    EXPECT_EQ(request_name(row.request), request_name(read->request));
  }
  // Text that is not UTF-8, in the auth or in the config, makes the writer return an error instead
  // of a line.
  EXPECT_FALSE(write_request_line("t\xff", StatusRequest{}).has_value());
  EXPECT_FALSE(write_request_line("t", connect("a\xc0\xaf", true)).has_value());
}

// Members come in the order ok, error, connected, rx, tx, with null for each that a response
// lacks; the largest 64-bit count is written in all its digits.
TEST(ResponseWriter, WritesCompactMembersInOrder) {
  struct Row {
    Response response;
    std::string line;
  };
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
  for (const auto& row : rows) EXPECT_EQ(write_response_line(row.response), row.line);
}

}  // namespace
