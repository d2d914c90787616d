// The library's own entry points where the binding hides them: held packets, release in any
// order, the rings' room, and the last-error numbers of bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/wintun/library/wintun_abi.h"
#include "tests/platform/wintun/support.hpp"

namespace tarnwick::wintun_test {
namespace {

constexpr const char* adapter_name = "twRing";

class WintunLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto error = enter_private_network()) FAIL() << *error;
    adapter_ = twtun_create_adapter(adapter_name, "Tarnwick", nullptr);
    ASSERT_NE(adapter_, nullptr) << twtun_last_error();
    session_ = twtun_start_session(adapter_, TWTUN_MIN_RING_CAPACITY);
    ASSERT_NE(session_, nullptr) << twtun_last_error();
    ASSERT_EQ(run({"ip", "addr", "add", "10.78.0.1/24", "dev", adapter_name}).exit_code, 0);
    sender_ = udp_socket("10.78.0.1", 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    if (sender_ >= 0) ::close(sender_);
    twtun_end_session(session_);
    twtun_close_adapter(adapter_);
  }

  // Sends `count` datagrams numbered from `first` into the adapter.
  void send_numbered(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      ASSERT_TRUE(send_udp(sender_, "10.78.0.2", 9000, "packet " + std::to_string(i)));
    }
  }

  struct Held {
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
  };
  // Takes the next datagram to port 9000, releasing anything else; nothing after five seconds.
  std::optional<Held> take() {
    for (int waits = 0; waits < 50;) {
      std::uint32_t size = 0;
      std::uint8_t* data = twtun_receive_packet(session_, &size);
      if (data == nullptr) {
        EXPECT_EQ(twtun_last_error(), TWTUN_ERROR_NO_MORE_ITEMS);
        if (twtun_last_error() != TWTUN_ERROR_NO_MORE_ITEMS) return std::nullopt;
        readable(twtun_get_read_wait_event(session_), 100);
        ++waits;
        continue;
      }
      auto udp = parse_udp(data, size);
      if (udp && udp->destination_port == 9000) return Held{data, size};
      twtun_release_receive_packet(session_, data);
    }
    return std::nullopt;
  }

  static std::string payload(const Held& held) {
    auto udp = parse_udp(held.data, held.size);
    return udp ? udp->payload : "<not udp>";
  }

  twtun_adapter* adapter_ = nullptr;
  twtun_session* session_ = nullptr;
  int sender_ = -1;
};

TEST_F(WintunLibrary, HeldPacketsStayIntactAndReleaseInAnyOrderReclaimsTheRing) {
  // Far more packets than the smallest ring holds at once, and the ring never empties (one packet
  // of each round stays held into the next): room that a release failed to give back would run
  // the ring dry within the first few hundred rounds.
  constexpr int rounds = 1000;
  const int orders[][3] = {{1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {0, 1, 2}};
  Held carried{};  // none while data is null
  int carried_number = -1;
  for (int round = 0; round < rounds; ++round) {
    send_numbered(round * 3, 3);
    Held held[3]{};
    for (auto& h : held) {
      auto taken = take();
      ASSERT_TRUE(taken) << "round " << round;
      h = *taken;
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(payload(held[i]), "packet " + std::to_string(round * 3 + i));
    const int keep = round % 3;
    for (const int i : orders[round % 4]) {
      if (i == keep) continue;
      twtun_release_receive_packet(session_, held[i].data);
      if (carried.data != nullptr && i == orders[round % 4][1]) {
        // The packet held since the last round is still whole, then goes too.
        ASSERT_EQ(payload(carried), "packet " + std::to_string(carried_number)) << "round " << round;
        twtun_release_receive_packet(session_, carried.data);
        carried = Held{};
      }
    }
    if (carried.data != nullptr) {
      ASSERT_EQ(payload(carried), "packet " + std::to_string(carried_number)) << "round " << round;
      twtun_release_receive_packet(session_, carried.data);
    }
    carried = held[keep];
    carried_number = round * 3 + keep;
  }
  twtun_release_receive_packet(session_, carried.data);
}

TEST_F(WintunLibrary, RingFullOfHeldPacketsReportsNoMoreItemsUntilOneIsReleased) {
  std::vector<Held> held;
  int sent = 0;
  // Fill the ring: keep every packet until the library says there is no room for another.
  for (;;) {
    send_numbered(sent, 400);  // within the device's queue of 500
    sent += 400;
    ASSERT_TRUE(readable(twtun_get_read_wait_event(session_), 5000));
    std::uint32_t size = 0;
    std::uint8_t* data = nullptr;
    while ((data = twtun_receive_packet(session_, &size)) != nullptr) held.push_back({data, size});
    ASSERT_EQ(twtun_last_error(), TWTUN_ERROR_NO_MORE_ITEMS);
    // Packets sent to the device are queued by the time the send returns.
    if (readable(twtun_get_read_wait_event(session_), 20)) break;  // packets wait, yet none came
    ASSERT_LT(sent, 20000) << "the ring never filled";
  }
  ASSERT_FALSE(held.empty());
  for (const auto& h : held) twtun_release_receive_packet(session_, h.data);
  std::uint32_t size = 0;
  std::uint8_t* next = twtun_receive_packet(session_, &size);
  ASSERT_NE(next, nullptr) << twtun_last_error();
  twtun_release_receive_packet(session_, next);
}

TEST_F(WintunLibrary, SendRingOverflowsOnlyWhileAllocatedPacketsAreUnsent) {
  const auto packet = build_udp({ipv4("10.78.0.2"), ipv4("10.78.0.1"), 1, 9, "x"});
  std::vector<std::uint8_t*> allocated;
  for (;;) {
    std::uint8_t* room = twtun_allocate_send_packet(session_, TWTUN_MAX_IP_PACKET_SIZE);
    if (room == nullptr) break;
    allocated.push_back(room);
    ASSERT_LT(allocated.size(), 100u);
  }
  EXPECT_EQ(twtun_last_error(), TWTUN_ERROR_BUFFER_OVERFLOW);
  ASSERT_FALSE(allocated.empty());
  EXPECT_LT(allocated.size() * TWTUN_MAX_IP_PACKET_SIZE, TWTUN_MIN_RING_CAPACITY);

  // Sending frees the room again, whatever the packets hold (a bad one is dropped, not an error).
  for (auto* room : allocated) {
    std::memset(room, 0, TWTUN_MAX_IP_PACKET_SIZE);
    twtun_send_packet(session_, room);
  }
  for (int i = 0; i < 1000; ++i) {
    std::uint8_t* room = twtun_allocate_send_packet(session_, static_cast<std::uint32_t>(packet.size()));
    ASSERT_NE(room, nullptr) << "packet " << i << ": " << twtun_last_error();
    std::memcpy(room, packet.data(), packet.size());
    twtun_send_packet(session_, room);
  }
}

TEST_F(WintunLibrary, BadArgumentsSetInvalidParameter) {
  std::uint32_t number = 0;
  std::uint64_t luid = 0;
  const struct {
    const char* call;
    bool (*failed)(std::uint32_t*, std::uint64_t*);
  } cases[] = {
      {"create without name",
       [](auto, auto) { return twtun_create_adapter(nullptr, "t", nullptr) == nullptr; }},
      {"create without type",
       [](auto, auto) { return twtun_create_adapter("twX", nullptr, nullptr) == nullptr; }},
      {"open without name", [](auto, auto) { return twtun_open_adapter(nullptr) == nullptr; }},
      {"delete nothing", [](auto, auto) { return twtun_delete_adapter(nullptr) == 0; }},
      {"index of nothing", [](std::uint32_t* i, auto) { return twtun_get_adapter_index(nullptr, i) == 0; }},
      {"luid of nothing", [](auto, std::uint64_t* l) { return twtun_get_adapter_luid(nullptr, l) == 0; }},
      {"mtu of nothing", [](auto, auto) { return twtun_set_adapter_mtu(nullptr, 1420) == 0; }},
      {"session on nothing",
       [](auto, auto) { return twtun_start_session(nullptr, TWTUN_MIN_RING_CAPACITY) == nullptr; }},
      {"wait event of nothing", [](auto, auto) { return twtun_get_read_wait_event(nullptr) == -1; }},
      {"receive on nothing",
       [](std::uint32_t* s, auto) { return twtun_receive_packet(nullptr, s) == nullptr; }},
      {"allocate on nothing", [](auto, auto) { return twtun_allocate_send_packet(nullptr, 20) == nullptr; }},
  };
  for (const auto& c : cases) {
    // A failure of another kind first, so each case shows that it sets the number itself.
    ASSERT_EQ(twtun_open_adapter("twMissing"), nullptr);
    ASSERT_EQ(twtun_last_error(), TWTUN_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(c.failed(&number, &luid)) << c.call;
    EXPECT_EQ(twtun_last_error(), TWTUN_ERROR_INVALID_PARAMETER) << c.call;
  }
  // Releasing, sending, ending and closing nothing are no-ops.
  twtun_release_receive_packet(nullptr, nullptr);
  twtun_send_packet(nullptr, nullptr);
  twtun_end_session(nullptr);
  twtun_close_adapter(nullptr);
}

}  // namespace
}  // namespace tarnwick::wintun_test
