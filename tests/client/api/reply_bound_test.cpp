// Every API reply is read up to a bound: one that passes it fails with its own text, and the
// client stops reading there instead of holding whatever a server sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <string>

#include "tests/client/api/support.hpp"
#include "tests/support/proc_info.hpp"

namespace api = tarnwick::api;
using tarnwick::test::ApiTest;

namespace {

const std::string kTooLong = "réponse de plus de 1048576 octets";
const std::string kMe = R"({"ok":true,"data":{"user":{"id":1,"name":"n","email":"e","email_verified":true,)"
                        R"("subscription":"active","has_vpn_access":true,"has_config":false}}})";

constexpr std::uint64_t kFourGiB = std::uint64_t{4} << 30;
constexpr long kMiB = 1024;  // in the KiB of /proc/<pid>/status

// The peak resident memory of this process from now on: the kernel's mark is reset here.
long reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return tarnwick::test_support::status_value(::getpid(), "VmHWM:");
}
long peak_memory() { return tarnwick::test_support::status_value(::getpid(), "VmHWM:"); }

// "read" for a payload, else the error text.
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? std::string("read") : result.error();
}

class ReplyBound : public ::testing::Test, public ApiTest {};

TEST_F(ReplyBound, AReplyUpToTheBoundIsReadAndOneByteMoreIsRefused) {
  // The same valid reply, padded with the white space a reply may end with.
  struct Case {
    std::size_t size;
    std::string outcome;
  } cases[] = {
      {api::kMaxReplyBytes - 1, "read"}, {api::kMaxReplyBytes, "read"}, {api::kMaxReplyBytes + 1, kTooLong}};
  for (const auto& c : cases) {
    server.answer(200, kMe + std::string(c.size - kMe.size(), ' '));
    EXPECT_EQ(outcome(client.me()), c.outcome) << c.size;
  }
}

// A reply of 4 GiB, with its length announced or chunked, is given up at the bound: the server has
// handed over little more than the bound when the client goes, and the client's memory never
// comes near the reply's size.
TEST_F(ReplyBound, AnEndlessReplyStopsAtTheBoundWithMemoryBounded) {
  for (const bool chunked : {false, true}) {
    server.answer_streamed(kFourGiB, chunked);
    const std::uint64_t sent_before = server.streamed_bytes();
    const long before = reset_peak_memory();
    ASSERT_GT(before, 0);
    EXPECT_EQ(outcome(client.plans()), kTooLong) << (chunked ? "chunked" : "with its length");
    EXPECT_LT(peak_memory() - before, 64 * kMiB) << "KiB more at the peak";
    // What the server handed over beyond the bound sat in socket buffers, a few MiB at most.
    EXPECT_LT(server.streamed_bytes() - sent_before, std::uint64_t{64} << 20);
  }
}

}  // namespace
