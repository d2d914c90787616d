// The packet loop's rules that need no network: which inner sources the server may send from,
// how a failure repeated per datagram is logged, and when refused sends make the tunnel cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/tunnel/adapter_gather.hpp"
#include "service/tunnel/allowed_sources.hpp"
#include "service/tunnel/repeated_line.hpp"
#include "service/tunnel/send_outage.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"

using namespace std::chrono_literals;
using namespace tarnwick;
using tunnel::AllowedIp;
using tunnel::AllowedSources;
using tunnel::Ipv4Address;

namespace {

// An IPv4 header (and nothing after it) from `source`.
std::vector<std::uint8_t> ipv4_from(Ipv4Address source) {
  std::vector<std::uint8_t> packet(20, 0);
  packet[0] = 0x45;
  for (int i = 0; i < 4; ++i) packet[12 + i] = source.octets[i];
  packet[16] = 10;  // the destination, 10.66.0.2, must not matter
  packet[17] = 66;
  packet[19] = 2;
  return packet;
}

struct SourceCase {
  const char* name;
  std::vector<AllowedIp> allowed;
  std::vector<std::uint8_t> packet;
  bool admitted;
};

TEST(AllowedSourcesTest, AdmitsOnlySourcesInsideTheAllowedPrefixes) {
  const AllowedIp split{{{10, 66, 0, 0}}, 24};
  const AllowedIp second{{{192, 0, 2, 77}}, 28};  // written unmasked
  const AllowedIp everything{{{0, 0, 0, 0}}, 0};
  std::vector<std::uint8_t> ipv6(40, 0);
  ipv6[0] = 0x60;
  auto short_packet = ipv4_from({{10, 66, 0, 1}});
  short_packet.resize(19);

  const SourceCase cases[] = {
      {"inside", {split}, ipv4_from({{10, 66, 0, 1}}), true},
      {"last of the prefix", {split}, ipv4_from({{10, 66, 0, 255}}), true},
      {"just outside", {split}, ipv4_from({{10, 66, 1, 0}}), false},
      {"a LAN address", {split}, ipv4_from({{192, 168, 77, 7}}), false},
      {"second prefix, unmasked in the text", {split, second}, ipv4_from({{192, 0, 2, 79}}), true},
      {"past the second prefix", {split, second}, ipv4_from({{192, 0, 2, 80}}), false},
      {"host prefix", {{{{10, 66, 0, 1}}, 32}}, ipv4_from({{10, 66, 0, 1}}), true},
      {"beside a host prefix", {{{{10, 66, 0, 1}}, 32}}, ipv4_from({{10, 66, 0, 3}}), false},
      {"a length past 32 names nothing", {{{{10, 66, 0, 1}}, 40}}, ipv4_from({{10, 66, 0, 1}}), false},
      {"full tunnel", {everything}, ipv4_from({{203, 0, 113, 9}}), true},
      {"no prefix at all", {}, ipv4_from({{10, 66, 0, 1}}), false},
      {"IPv6, which the configuration never allows", {everything}, ipv6, false},
      {"shorter than a header", {everything}, short_packet, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedSources(c.allowed).admits(c.packet), c.admitted) << c.name;
}

class RepeatedLineTest : public ::testing::Test {
 protected:
  std::string log() const { return log_.text(); }
  // The log's lines without their time stamps.
  std::vector<std::string> lines() const { return test_support::log_messages(log()); }

  const test_support::ScratchLog log_{"tw-repeat"};
  const tunnel::RepeatedLine::Clock::time_point t0_ = tunnel::RepeatedLine::Clock::now();
};

TEST_F(RepeatedLineTest, FirstOfABurstIsLoggedThenRepeatsAreCountedPerPeriod) {
  tunnel::RepeatedLine line("erreur tunnel : ", log_.log());
  int described = 0;
  auto first = [&] {
    ++described;
    return std::string("InvalidMac");
  };
  line.note(first, t0_);
  for (int i = 0; i < 1000; ++i) line.note(first, t0_ + 1ms * i);
  EXPECT_EQ(described, 1);  // a repeat builds no text
  line.flush(t0_ + 4s);     // within the period: nothing yet
  EXPECT_EQ(lines(), std::vector<std::string>{"erreur tunnel : InvalidMac"});

  line.flush(t0_ + 5s);
  line.note(first, t0_ + 6s);
  line.note(first, t0_ + 7s);
  line.flush(t0_ + 9s);  // the next period counts from the last report
  line.flush(t0_ + 11s);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"erreur tunnel : InvalidMac", "erreur tunnel : 1000 répétitions en 5 s",
                                      "erreur tunnel : 2 répétitions en 6 s"}));
}

TEST_F(RepeatedLineTest, AQuietPeriodEndsTheBurstSoTheNextFailureHasItsOwnLine) {
  tunnel::RepeatedLine line("échec envoi udp : ", log_.log());
  line.note([] { return std::string("Connection refused (os error 111)"); }, t0_);
  line.flush(t0_ + 5s);  // nothing repeated: the burst is over, nothing logged
  line.flush(t0_ + 20s);
  line.note([] { return std::string("Operation not permitted (os error 1)"); }, t0_ + 21s);
  EXPECT_EQ(lines(), (std::vector<std::string>{"échec envoi udp : Connection refused (os error 111)",
                                               "échec envoi udp : Operation not permitted (os error 1)"}));
}

TEST_F(RepeatedLineTest, TheRepeatsOfAnEndingLoopAreWrittenWithoutWaitingForThePeriod) {
  tunnel::RepeatedLine repeated("erreur tunnel : ", log_.log());
  tunnel::RepeatedLine single("échec envoi udp : ", log_.log());
  for (int i = 0; i < 4; ++i)
    repeated.note([] { return std::string("UnknownMessageType"); }, t0_ + 100ms * i);
  single.note([] { return std::string("Network is unreachable (os error 101)"); }, t0_);
  repeated.finish(t0_ + 1s);
  single.finish(t0_ + 1s);  // nothing counted after its own line
  EXPECT_EQ(lines(), (std::vector<std::string>{"erreur tunnel : UnknownMessageType",
                                               "échec envoi udp : Network is unreachable (os error 101)",
                                               "erreur tunnel : 3 répétitions en 1 s"}));
}

// Only refusals that go on make an outage: what counts is how long sends kept being refused, not
// how old the first refusal is.
TEST(SendOutageTest, GivesUpOnlyWhileSendsKeepBeingRefusedForLongerThanTheProtocolTries) {
  using tunnel::SendOutage;
  const auto t0 = SendOutage::Clock::now();
  const auto past = SendOutage::kGiveUp + 1s;

  SendOutage one_refusal;  // a keepalive lost in a brief outage, then nothing more to send
  one_refusal.failed(t0);
  EXPECT_FALSE(one_refusal.given_up());  // however long the silence after it

  SendOutage refused_all_along;  // a retry every 5 s, all refused
  for (auto at = 0s; at <= SendOutage::kGiveUp; at += 5s) refused_all_along.failed(t0 + at);
  EXPECT_FALSE(refused_all_along.given_up());
  refused_all_along.failed(t0 + past);
  EXPECT_TRUE(refused_all_along.given_up());  // until a datagram leaves

  SendOutage ended_by_a_send = refused_all_along;
  ended_by_a_send.sent();
  EXPECT_FALSE(ended_by_a_send.given_up());
  ended_by_a_send.failed(t0 + past + 7s);  // a new outage counts from its own first refusal
  EXPECT_FALSE(ended_by_a_send.given_up());

  SendOutage interrupted;  // refused, a datagram left, refused again: two short outages
  interrupted.failed(t0);
  interrupted.failed(t0 + 60s);
  interrupted.sent();
  interrupted.failed(t0 + 61s);
  interrupted.failed(t0 + past);
  EXPECT_FALSE(interrupted.given_up());
}

// Each step: a batch of `datagrams` read `at` from the start, `full` or not, leaving `held`
// packets for the adapter; whether they are written now, else until when they wait.
struct GatherStep {
  std::chrono::microseconds at;
  std::size_t datagrams;
  bool full;
  std::size_t held;
  bool write_now;
  std::chrono::microseconds until{};  // from the start, when they wait
  bool acks_only = false;             // none of the held packets carries TCP data
};

struct GatherCase {
  const char* name;
  std::vector<GatherStep> steps;
};

TEST(AdapterGatherTest, PacketsWaitForTheNextDatagramsOnlyWhileTrafficFlowsAndNeverLong) {
  using tunnel::AdapterGather;
  constexpr auto gap = std::chrono::duration_cast<std::chrono::microseconds>(AdapterGather::kFlowGap);
  constexpr auto longest = std::chrono::duration_cast<std::chrono::microseconds>(AdapterGather::kLongest);
  constexpr std::size_t enough = AdapterGather::kEnough;
  const std::vector<GatherCase> cases = {
      {"a datagram after a quiet moment enters at once", {{0us, 1, false, 1, true}}},
      {"a ping every 100 ms enters at once each time",
       {{0us, 1, false, 1, true}, {100000us, 1, false, 1, true}, {200000us, 1, false, 1, true}}},
      {"datagrams one at a time in a flow wait for each other, from the first of them on",
       {{0us, 1, false, 1, true},
        {10us, 1, false, 1, false, 10us + longest},
        {20us, 1, false, 2, false, 10us + longest},
        {30us, 1, false, 3, false, 10us + longest}}},
      {"the wait ends at its time however many more came",
       {{0us, 1, false, 1, true},
        {10us, 1, false, 1, false, 10us + longest},
        {10us + longest, 1, false, 2, true},
        {20us + longest, 1, false, 1, false, 20us + 2 * longest}}},
      {"a full batch is written at once", {{0us, 1, false, 1, true}, {10us, 64, true, 64, true}}},
      {"enough packets are written at once",
       {{0us, 1, false, 1, true},
        {10us, 3, false, 3, false, 10us + longest},
        {20us, enough - 3, false, enough, true}}},
      {"a batch farther than the flow's gap from the last enters at once",
       {{0us, 1, false, 1, true},
        {gap, 1, false, 1, true},
        {gap + 10us, 1, false, 1, false, gap + 10us + longest}}},
      {"acknowledgements alone, which nothing merges with, enter at once",
       {{0us, 1, false, 1, true},
        {10us, 1, false, 1, true, 0us, true},
        {20us, 2, false, 2, true, 0us, true}}},
      {"nothing opened (a keepalive, a handshake) waits for nothing",
       {{0us, 1, false, 1, true}, {10us, 1, false, 0, true}}},
  };
  for (const GatherCase& c : cases) {
    AdapterGather gather;
    const auto t0 = AdapterGather::Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const GatherStep& step = c.steps[i];
      const std::size_t mergeable = step.acks_only ? 0 : step.held;
      const bool write_now =
          gather.after_batch(step.datagrams, step.full, step.held, mergeable, t0 + step.at);
      EXPECT_EQ(write_now, step.write_now) << c.name << ", step " << i;
      if (!step.write_now && !write_now) {
        EXPECT_EQ(gather.deadline(), t0 + step.until) << c.name << ", step " << i;
      }
    }
  }
}

TEST(AdapterGatherTest, PacketsWrittenForAnotherReasonStartANewWait) {
  using tunnel::AdapterGather;
  AdapterGather gather;
  const auto t0 = AdapterGather::Clock::now();
  EXPECT_TRUE(gather.after_batch(1, false, 1, 1, t0));
  EXPECT_FALSE(gather.after_batch(1, false, 1, 1, t0 + 10us));
  gather.written();  // the adapter's send queue was full, say
  EXPECT_FALSE(gather.after_batch(1, false, 1, 1, t0 + 50us));
  EXPECT_EQ(gather.deadline(), t0 + 50us + AdapterGather::kLongest);
}

TEST(AdapterGatherTest, OnlyTcpSegmentsWithDataCountAsMergeable) {
  using tunnel::carries_tcp_data;
  // IPv4, TCP, a 20-byte header and `data` bytes after it.
  auto v4 = [](std::size_t data, std::uint8_t protocol = 6, bool fragment = false) {
    std::vector<std::uint8_t> p(40 + data, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    if (fragment) p[6] = 0x20;  // more fragments
    p[9] = protocol;
    p[32] = 0x50;
    return p;
  };
  auto v6 = [](std::size_t data, std::uint8_t next = 6) {
    std::vector<std::uint8_t> p(60 + data, 0);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((20 + data) >> 8);
    p[5] = static_cast<std::uint8_t>(20 + data);
    p[6] = next;
    p[52] = 0x50;
    return p;
  };
  EXPECT_TRUE(carries_tcp_data(v4(1380)));
  EXPECT_TRUE(carries_tcp_data(v4(1)));
  EXPECT_FALSE(carries_tcp_data(v4(0)));             // an acknowledgement alone
  EXPECT_FALSE(carries_tcp_data(v4(100, 17)));       // UDP
  EXPECT_FALSE(carries_tcp_data(v4(100, 1)));        // ICMP
  EXPECT_FALSE(carries_tcp_data(v4(100, 6, true)));  // a fragment
  EXPECT_TRUE(carries_tcp_data(v6(1380)));
  EXPECT_FALSE(carries_tcp_data(v6(0)));
  EXPECT_FALSE(carries_tcp_data(v6(100, 0)));  // behind an extension header
  EXPECT_FALSE(carries_tcp_data(std::vector<std::uint8_t>(10, 0x45)));
}

}  // namespace
