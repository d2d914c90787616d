// Cutting and merging TCP segments without the system: what merging makes of a run of
// segments must cut back into exactly those segments, and what may not be merged stays apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wintun/library/offload.hpp"

namespace tarnwick::wintun_library {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A large TCP segment of `payload` bytes with a timestamp option behind the header a TSO frame
// carries, IPv4 or IPv6, as the system would hand it over.
Bytes tso_frame(bool v6, std::size_t payload, std::uint16_t mss, std::uint8_t flags = 0x18) {
  const std::size_t ip = v6 ? 40 : 20;
  const std::size_t tcp = 32;
  Bytes packet(ip + tcp + payload, 0);
  if (v6) {
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(tcp + payload));
    packet[6] = 6;
    packet[7] = 64;
    packet[8] = 0xfd;
    packet[23] = 2;
    packet[24] = 0xfd;
    packet[39] = 1;
  } else {
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(ip + tcp + payload));
    put16(packet, 4, 0x1234);
    packet[6] = 0x40;
    packet[8] = 64;
    packet[9] = 6;
    packet[12] = 10, packet[15] = 2, packet[16] = 10, packet[19] = 1;
  }
  std::uint8_t* t = packet.data() + ip;
  t[0] = 0x13, t[1] = 0x88, t[2] = 0x00, t[3] = 0x50;
  t[4] = 0x01, t[5] = 0x02, t[6] = 0x03, t[7] = 0x04;  // sequence number
  t[11] = 0x99;
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = flags;
  t[14] = 0x01;
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 7;  // NOP NOP timestamps
  for (std::size_t i = 0; i < payload; ++i) packet[ip + tcp + i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes frame(kVnetHeaderSize + packet.size(), 0);
  frame[0] = 1;  // the checksum is partial
  frame[1] = v6 ? 4 : 1;
  const std::uint16_t fields[4] = {static_cast<std::uint16_t>(ip + tcp), mss, static_cast<std::uint16_t>(ip),
                                   16};
  std::memcpy(frame.data() + 2, fields, sizeof fields);
  std::memcpy(frame.data() + kVnetHeaderSize, packet.data(), packet.size());
  return frame;
}

std::vector<Bytes> split(const Bytes& frame) {
  std::vector<Bytes> out;
  Bytes scratch(65535);
  EXPECT_TRUE(split_frame(frame, scratch,
                          [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); }));
  return out;
}

// Merges the packets; each frame written comes back as the concatenation of its pieces.
std::vector<Bytes> merge(const std::vector<Bytes>& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<Bytes> frames;
  coalesce_packets(spans, [&](std::span<const std::span<const std::uint8_t>> pieces) {
    Bytes frame;
    for (const auto& piece : pieces) frame.insert(frame.end(), piece.begin(), piece.end());
    frames.push_back(std::move(frame));
  });
  return frames;
}

TEST(Offload, MergedSegmentsCutBackIntoTheSameSegments) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t payload;
    std::uint16_t mss;
    std::size_t segments;
  };
  const Case cases[] = {{"v4 short last", false, 3 * 1368 + 17, 1368, 4},
                        {"v4 whole segments", false, 2 * 1368, 1368, 2},
                        {"v6 short last", true, 5 * 1348 + 3, 1348, 6},
                        {"v4 largest", false, 65535 - 52, 1368, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segments = split(tso_frame(c.v6, c.payload, c.mss));
    ASSERT_EQ(segments.size(), c.segments);
    for (const auto& s : segments) EXPECT_LE(s.size(), (c.v6 ? 40u : 20u) + 32u + c.mss);
    const auto frames = merge(segments);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(split(frames[0]), segments);
  }
}

TEST(Offload, WhatMayNotMergeStaysApart) {
  const auto segments = split(tso_frame(false, 3 * 1368, 1368));
  ASSERT_EQ(segments.size(), 3u);
  auto gap = segments;
  gap.erase(gap.begin() + 1);  // a lost segment between the two
  auto other_flow = segments;
  other_flow[1][20 + 1] ^= 1;  // another source port
  auto syn = segments;
  syn[0][20 + 13] = 0x02;
  auto after_push = segments;
  after_push[0][20 + 13] |= 0x08;  // PSH ends a run
  auto udp = segments;
  udp[1][9] = 17;
  const struct {
    const char* name;
    std::vector<Bytes> packets;
    std::size_t frames;
  } cases[] = {{"gap in the sequence", gap, 2},
               {"another flow", other_flow, 3},
               {"SYN", syn, 2},
               {"after PSH", after_push, 2},
               {"not TCP", udp, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = merge(c.packets);
    EXPECT_EQ(frames.size(), c.frames);
    // Whatever was merged or not, the packets come back unchanged and in order.
    std::vector<Bytes> back;
    for (const auto& f : frames)
      for (auto& p : split(f)) back.push_back(std::move(p));
    EXPECT_EQ(back, c.packets);
  }
}

// The sum taken word by word in network order, as its definition reads.
std::uint16_t reference_checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  std::uint64_t total = sum;
  for (std::size_t i = 0; i + 1 < n; i += 2) total += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) total += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total & 0xFFFF);
}

// A UDP segmentation frame of `payload` bytes cut at `segment`, IPv4 or IPv6, as the system
// hands it over: lengths of the whole, the checksum field holding the pseudo-header's sum.
Bytes uso_frame(bool v6, std::size_t payload, std::uint16_t segment, std::uint8_t gso_type = 5) {
  const std::size_t ip = v6 ? 40 : 20;
  Bytes packet(ip + 8 + payload, 0);
  if (v6) {
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(8 + payload));
    packet[6] = 17;
    packet[7] = 64;
    packet[8] = 0xfd, packet[23] = 2, packet[24] = 0xfd, packet[39] = 1;
  } else {
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(ip + 8 + payload));
    put16(packet, 4, 0xFFFE);  // the identifiers of the pieces wrap
    packet[8] = 64;
    packet[9] = 17;
    packet[12] = 10, packet[15] = 2, packet[16] = 10, packet[19] = 1;
  }
  put16(packet, ip, 40000);
  put16(packet, ip + 2, 53);
  put16(packet, ip + 4, static_cast<std::uint16_t>(8 + payload));
  for (std::size_t i = 0; i < payload; ++i) packet[ip + 8 + i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  Bytes frame(kVnetHeaderSize + packet.size(), 0);
  frame[0] = 1;
  frame[1] = gso_type;
  const std::uint16_t fields[4] = {static_cast<std::uint16_t>(ip + 8), segment,
                                   static_cast<std::uint16_t>(ip), 6};
  std::memcpy(frame.data() + 2, fields, sizeof fields);
  std::memcpy(frame.data() + kVnetHeaderSize, packet.data(), packet.size());
  return frame;
}

// The datagram a sender would have sent for `chunk` bytes of the payload from `offset`, the
// `index`th: built field by field, its checksums by the word-by-word sum.
Bytes expected_datagram(bool v6, const Bytes& frame, std::size_t offset, std::size_t chunk,
                        std::size_t index) {
  const std::size_t ip = v6 ? 40 : 20;
  const std::uint8_t* whole = frame.data() + kVnetHeaderSize;
  Bytes d(whole, whole + ip + 8);
  d.insert(d.end(), whole + ip + 8 + offset, whole + ip + 8 + offset + chunk);
  if (v6) {
    put16(d, 4, static_cast<std::uint16_t>(8 + chunk));
  } else {
    put16(d, 2, static_cast<std::uint16_t>(d.size()));
    put16(d, 4, static_cast<std::uint16_t>(0xFFFE + index));
    put16(d, 10, reference_checksum(d.data(), ip, 0));
  }
  put16(d, ip + 4, static_cast<std::uint16_t>(8 + chunk));
  // The pseudo-header as its definition lays it out: addresses, zero, protocol, length.
  Bytes pseudo(v6 ? d.begin() + 8 : d.begin() + 12, v6 ? d.begin() + 40 : d.begin() + 20);
  pseudo.push_back(0);
  pseudo.push_back(17);
  pseudo.push_back(static_cast<std::uint8_t>((8 + chunk) >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(8 + chunk));
  pseudo.insert(pseudo.end(), d.begin() + static_cast<std::ptrdiff_t>(ip), d.end());
  const std::uint16_t sum = reference_checksum(pseudo.data(), pseudo.size(), 0);
  put16(d, ip + 6, sum == 0 ? 0xFFFF : sum);
  return d;
}

// What the system asks to cut comes out as the datagrams a sender would have sent one by one:
// every full segment, a short last one, a single one; both families; IPv4 identifiers counting
// on across their wrap.
TEST(Offload, UdpSegmentationIsCutIntoTheSendersDatagrams) {
  const struct {
    const char* name;
    std::size_t payload;
    std::uint16_t segment;
  } cases[] = {{"short last", 3 * 1200 + 17, 1200},
               {"even cut", 4 * 1372, 1372},
               {"one datagram", 500, 1372},
               {"one-byte segments", 5, 1}};
  for (const bool v6 : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v6 ? "v6 " : "v4 ") + c.name);
      const Bytes frame = uso_frame(v6, c.payload, c.segment);
      const auto datagrams = split(frame);
      const std::size_t expected_count = (c.payload + c.segment - 1) / c.segment;
      ASSERT_EQ(datagrams.size(), expected_count);
      for (std::size_t k = 0; k < datagrams.size(); ++k) {
        const std::size_t offset = k * c.segment;
        const std::size_t chunk = std::min<std::size_t>(c.segment, c.payload - offset);
        EXPECT_EQ(datagrams[k], expected_datagram(v6, frame, offset, chunk, k)) << "datagram " << k;
      }
    }
}

TEST(Offload, FramesThatLieAreRefused) {
  const Bytes good = tso_frame(false, 3000, 1368);
  const Bytes good_udp = uso_frame(false, 3000, 1200);
  auto with = [](Bytes frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
  };
  Bytes no_segment_size = good;
  no_segment_size[4] = no_segment_size[5] = 0;
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"header only", Bytes(good.begin(), good.begin() + kVnetHeaderSize)},
      {"no segment size", no_segment_size},
      {"transport beyond the packet", with(good, 7, 0xF0)},
      {"unknown offload", with(good, 1, 3)},
      {"IP header longer than the frame says", with(good, kVnetHeaderSize, 0x4F)},
      {"TCP header past the end", with(tso_frame(false, 8, 1368), kVnetHeaderSize + 20 + 12, 0xF0)},
      {"UDP: checksum not partial", with(good_udp, 0, 0)},
      {"UDP: checksum not UDP's", with(good_udp, 8, 16)},
      {"UDP: no segment size", with(with(good_udp, 4, 0), 5, 0)},
      {"UDP: not UDP", with(good_udp, kVnetHeaderSize + 9, 6)},
      {"UDP: no payload", uso_frame(false, 0, 1200)},
      {"UDP: IPv6 with an extension first", with(uso_frame(true, 3000, 1200), kVnetHeaderSize + 6, 0)}};
  Bytes scratch(65535);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool emitted = false;
    EXPECT_FALSE(split_frame(c.frame, scratch, [&](std::span<const std::uint8_t>) { emitted = true; }));
    EXPECT_FALSE(emitted);
  }
}

// Every length up to past two vector rounds and around a packet's size, at every alignment, with
// bytes that carry at every step (all ones), that never carry, and a mix, from sums already begun.
TEST(Checksum, MatchesTheWordByWordSumAtEveryLengthAlignmentAndCarry) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {1419u, 1420u, 1421u, 1500u, 9001u, 65535u}) lengths.push_back(n);
  const std::uint32_t sums[] = {0, 1, 0xFFFF, 0x10000, 0x2FFFD, 0xFFFFFFFF};
  Bytes buffer(65535 + 8);
  for (int fill = 0; fill < 3; ++fill) {
    for (std::size_t i = 0; i < buffer.size(); ++i)
      buffer[i] = fill == 0   ? 0xFF
                  : fill == 1 ? static_cast<std::uint8_t>(i & 1)
                              : static_cast<std::uint8_t>(i * 167 + i / 3);
    for (std::size_t n : lengths)
      for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::uint32_t sum : sums) {
          const std::uint8_t* p = buffer.data() + offset;
          ASSERT_EQ(checksum_finish(checksum_add({p, n}, sum)), reference_checksum(p, n, sum))
              << "fill " << fill << ", length " << n << ", offset " << offset << ", sum " << sum;
        }
  }
  // A sum handed on is still the same sum: split anywhere at an even length, it adds up alike.
  const std::uint8_t* p = buffer.data() + 3;
  for (std::size_t split = 0; split <= 1420; split += 2)
    ASSERT_EQ(checksum_finish(checksum_add({p + split, 1421 - split}, checksum_add({p, split}, 0))),
              reference_checksum(p, 1421, 0))
        << "split at " << split;
}

}  // namespace
}  // namespace tarnwick::wintun_library
