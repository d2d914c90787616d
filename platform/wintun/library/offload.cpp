#include "platform/wintun/library/offload.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace tarnwick::wintun_library {

namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kMaxPacket = 65535;

// virtio_net_hdr's values (the kernel's header does not compile as C++).
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoTcpV6 = 4;
constexpr std::uint8_t kGsoUdpL4 = 5;  // UDP datagrams of either family, cut at gso_size
constexpr std::uint8_t kGsoEcn = 0x80;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

struct Header {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};

// flags, gso_type, then four 16-bit fields in the host's byte order (a TUN device's header is
// native unless asked otherwise).
Header read_header(const std::uint8_t* p) {
  std::uint16_t fields[4];
  std::memcpy(fields, p + 2, sizeof fields);
  return Header{p[0], p[1], fields[0], fields[1], fields[2], fields[3]};
}

// Finishes a checksum the system left partial: the field holds the pseudo-header's sum, and
// the sum runs from `start` to the end of the packet.
bool finish_partial(std::uint8_t* packet, std::size_t size, std::size_t start, std::size_t offset) {
  if (start >= size || offset > size - start || size - start - offset < 2) return false;
  const std::uint16_t sum = checksum_finish(checksum_add({packet + start, size - start}, 0));
  store16(packet + start + offset, sum);
  return true;
}

// The checksum of a whole TCP or UDP packet: its pseudo-header, header and payload.
std::uint16_t transport_checksum(const std::uint8_t* packet, bool v6, std::uint8_t protocol, std::size_t at,
                                 std::size_t size) {
  const std::size_t length = size - at;
  std::uint32_t sum = v6 ? checksum_add({packet + 8, 32}, 0) : checksum_add({packet + 12, 8}, 0);
  sum += protocol;
  sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF);
  return checksum_finish(checksum_add({packet + at, length}, sum));
}

// Sets the IP header's lengths for a packet of `length` bytes cut from a larger one, the
// `index`th of the cut; an IPv4 header gets the identifier that follows the first one's and its
// checksum anew.
void fit_ip_header(std::uint8_t* out, bool v6, std::size_t length, std::size_t header, std::uint16_t first_id,
                   std::size_t index) {
  if (v6) {
    store16(out + 4, static_cast<std::uint16_t>(length - kIpv6Header));
    return;
  }
  store16(out + 2, static_cast<std::uint16_t>(length));
  store16(out + 4, static_cast<std::uint16_t>(first_id + index));
  store16(out + 10, 0);
  store16(out + 10, checksum_finish(checksum_add({out, header}, 0)));
}

// Whether the packet's IP header fits where the frame says its transport header starts: right
// after a plain IPv4 header (options included) of that protocol, or after the IPv6 header and
// its extensions.
bool transport_at_fits(std::span<const std::uint8_t> packet, bool v6, std::uint8_t protocol, std::size_t at) {
  const std::uint8_t* p = packet.data();
  if (v6) return packet.size() >= kIpv6Header && (p[0] >> 4) == 6 && at >= kIpv6Header;
  if (packet.size() < kIpv4Header || (p[0] >> 4) != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  return ihl >= kIpv4Header && at == ihl && p[9] == protocol;
}

// Cuts a TSO frame's packet into segments of at most `mss` payload bytes each.
bool split_tcp(std::span<const std::uint8_t> packet, const Header& header, bool v6,
               std::span<std::uint8_t> scratch,
               const std::function<void(std::span<const std::uint8_t>)>& emit) {
  const std::uint8_t* p = packet.data();
  const std::size_t size = packet.size();
  // The kernel says where the TCP header starts in csum_start.
  const std::size_t tcp_at = header.csum_start;
  if (!transport_at_fits(packet, v6, kTcp, tcp_at)) return false;
  if (header.csum_offset != 16 || tcp_at > size || size - tcp_at < kTcpHeader) return false;
  const std::size_t tcp_header = static_cast<std::size_t>(p[tcp_at + 12] >> 4) * 4;
  if (tcp_header < kTcpHeader || size - tcp_at < tcp_header) return false;
  const std::size_t headers = tcp_at + tcp_header;
  const std::size_t mss = header.gso_size;
  if (mss == 0 || headers + mss > kMaxPacket || scratch.size() < headers + mss) return false;
  const std::size_t payload = size - headers;
  if (payload == 0) return false;

  const std::uint32_t first_seq = load32(p + tcp_at + 4);
  const std::uint16_t first_id = v6 ? 0 : load16(p + 4);
  const std::uint8_t tcp_flags = p[tcp_at + 13];
  std::uint8_t* out = scratch.data();
  for (std::size_t offset = 0, index = 0; offset < payload; offset += mss, ++index) {
    const std::size_t chunk = payload - offset < mss ? payload - offset : mss;
    const std::size_t length = headers + chunk;
    const bool last = offset + chunk == payload;
    std::memcpy(out, p, headers);
    std::memcpy(out + headers, p + headers + offset, chunk);
    fit_ip_header(out, v6, length, tcp_at, first_id, index);
    std::uint8_t* tcp = out + tcp_at;
    store32(tcp + 4, first_seq + static_cast<std::uint32_t>(offset));
    std::uint8_t flags = tcp_flags;
    if (!last) flags = static_cast<std::uint8_t>(flags & ~(kFin | kPsh));
    if (index != 0) flags = static_cast<std::uint8_t>(flags & ~kCwr);
    tcp[13] = flags;
    store16(tcp + 16, 0);
    store16(tcp + 16, transport_checksum(out, v6, kTcp, tcp_at, length));
    emit({out, length});
  }
  return true;
}

// Cuts a UDP segmentation frame's packet into datagrams of `gso_size` payload bytes each, the
// last one shorter when the payload does not divide evenly, as the system's own cut would.
bool split_udp(std::span<const std::uint8_t> packet, const Header& header, std::span<std::uint8_t> scratch,
               const std::function<void(std::span<const std::uint8_t>)>& emit) {
  const std::uint8_t* p = packet.data();
  const std::size_t size = packet.size();
  if (size == 0) return false;
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t udp_at = header.csum_start;
  if (!transport_at_fits(packet, v6, kUdp, udp_at)) return false;
  if (v6 && p[6] != kUdp) return false;  // extension headers before UDP are not cut here
  if (header.csum_offset != 6 || udp_at > size || size - udp_at < kUdpHeader) return false;
  const std::size_t headers = udp_at + kUdpHeader;
  const std::size_t mss = header.gso_size;
  if (mss == 0 || headers + mss > kMaxPacket || scratch.size() < headers + mss) return false;
  const std::size_t payload = size - headers;
  if (payload == 0) return false;

  const std::uint16_t first_id = v6 ? 0 : load16(p + 4);
  std::uint8_t* out = scratch.data();
  for (std::size_t offset = 0, index = 0; offset < payload; offset += mss, ++index) {
    const std::size_t chunk = payload - offset < mss ? payload - offset : mss;
    const std::size_t length = headers + chunk;
    std::memcpy(out, p, headers);
    std::memcpy(out + headers, p + headers + offset, chunk);
    fit_ip_header(out, v6, length, udp_at, first_id, index);
    std::uint8_t* udp = out + udp_at;
    store16(udp + 4, static_cast<std::uint16_t>(kUdpHeader + chunk));
    store16(udp + 6, 0);
    const std::uint16_t sum = transport_checksum(out, v6, kUdp, udp_at, length);
    store16(udp + 6, sum == 0 ? 0xFFFF : sum);  // a computed zero is sent as all ones
    emit({out, length});
  }
  return true;
}

// A TCP segment as coalescing sees it; `valid` only for plain segments that may be merged.
struct Segment {
  bool valid = false;
  bool v6 = false;
  std::size_t headers = 0;  // IP and TCP
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

Segment read_segment(std::span<const std::uint8_t> packet) {
  Segment s;
  const std::uint8_t* p = packet.data();
  const std::size_t size = packet.size();
  std::size_t tcp_at = 0;
  if (size >= kIpv4Header && (p[0] >> 4) == 4) {
    // No options, not a fragment, the length the packet has.
    if ((p[0] & 0x0F) != 5 || p[9] != kTcp || (load16(p + 6) & 0x3FFF) != 0 || load16(p + 2) != size)
      return s;
    tcp_at = kIpv4Header;
  } else if (size >= kIpv6Header && (p[0] >> 4) == 6) {
    if (p[6] != kTcp || load16(p + 4) != size - kIpv6Header) return s;
    tcp_at = kIpv6Header;
    s.v6 = true;
  } else {
    return s;
  }
  if (size - tcp_at < kTcpHeader) return s;
  const std::size_t tcp_header = static_cast<std::size_t>(p[tcp_at + 12] >> 4) * 4;
  if (tcp_header < kTcpHeader || size - tcp_at < tcp_header) return s;
  s.headers = tcp_at + tcp_header;
  s.payload = size - s.headers;
  s.seq = load32(p + tcp_at + 4);
  s.flags = p[tcp_at + 13];
  // Only data with ACK (and PSH to end a run); anything else stands alone.
  constexpr std::uint8_t kAck = 0x10;
  s.valid = s.payload > 0 && (s.flags & ~kPsh) == kAck;
  return s;
}

// Whether `next` continues the run that starts with `first` and ends with `last`: the same
// headers but for the lengths, identifiers, checksums and sequence number, the next bytes, and
// not after a shorter segment or a PSH.
bool continues(std::span<const std::uint8_t> first_packet, const Segment& first, const Segment& last,
               std::span<const std::uint8_t> next_packet, const Segment& next, std::size_t run_bytes) {
  if (!next.valid || next.v6 != first.v6 || next.headers != first.headers || next.payload > first.payload)
    return false;
  if (last.payload != first.payload || (last.flags & kPsh) != 0) return false;
  if (next.seq != last.seq + static_cast<std::uint32_t>(last.payload)) return false;
  if (run_bytes + next.payload > kMaxPacket) return false;
  const std::uint8_t* a = first_packet.data();
  const std::uint8_t* b = next_packet.data();
  const std::size_t tcp_at = first.v6 ? kIpv6Header : kIpv4Header;
  if (first.v6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Version, TOS; flags; TTL, protocol; addresses.
    if (a[0] != b[0] || a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || a[9] != b[9] ||
        std::memcmp(a + 12, b + 12, 8) != 0)
      return false;
  }
  const std::uint8_t* ta = a + tcp_at;
  const std::uint8_t* tb = b + tcp_at;
  // Ports; acknowledgement, offset, window; options. The flags may differ by PSH alone.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && ((ta[13] ^ tb[13]) & ~kPsh) == 0 &&
         std::memcmp(ta + kTcpHeader, tb + kTcpHeader, first.headers - tcp_at - kTcpHeader) == 0;
}

void store_header(std::uint8_t* out, std::uint8_t flags, std::uint8_t gso_type, std::uint16_t hdr_len,
                  std::uint16_t gso_size, std::uint16_t csum_start, std::uint16_t csum_offset) {
  out[0] = flags;
  out[1] = gso_type;
  const std::uint16_t fields[4] = {hdr_len, gso_size, csum_start, csum_offset};
  std::memcpy(out + 2, fields, sizeof fields);
}

}  // namespace

void coalesce_packets(std::span<const std::span<const std::uint8_t>> packets,
                      const std::function<void(std::span<const std::span<const std::uint8_t>>)>& write) {
  static constexpr std::array<std::uint8_t, kVnetHeaderSize> kPlain{};
  std::vector<std::span<const std::uint8_t>> pieces;
  std::array<std::uint8_t, kVnetHeaderSize> frame_header{};
  std::array<std::uint8_t, kIpv6Header + 60> headers{};
  for (std::size_t i = 0; i < packets.size();) {
    const auto first_packet = packets[i];
    const Segment first = read_segment(first_packet);
    std::size_t end = i + 1;
    std::size_t bytes = first.headers + first.payload;
    if (first.valid) {
      Segment last = first;
      while (end < packets.size()) {
        const Segment next = read_segment(packets[end]);
        if (!continues(first_packet, first, last, packets[end], next, bytes)) break;
        bytes += next.payload;
        last = next;
        ++end;
      }
    }
    if (end - i == 1) {
      const std::span<const std::uint8_t> plain[2] = {kPlain, first_packet};
      write(plain);
      i = end;
      continue;
    }
    // The first segment's headers with the whole length, PSH from the last, and in the TCP
    // checksum field the pseudo-header's sum that the system completes.
    const std::size_t tcp_at = first.v6 ? kIpv6Header : kIpv4Header;
    std::memcpy(headers.data(), first_packet.data(), first.headers);
    if (first.v6) {
      store16(headers.data() + 4, static_cast<std::uint16_t>(bytes - kIpv6Header));
    } else {
      store16(headers.data() + 2, static_cast<std::uint16_t>(bytes));
      store16(headers.data() + 10, 0);
      store16(headers.data() + 10, checksum_finish(checksum_add({headers.data(), tcp_at}, 0)));
    }
    headers[tcp_at + 13] =
        static_cast<std::uint8_t>(headers[tcp_at + 13] | (packets[end - 1][tcp_at + 13] & kPsh));
    const std::size_t tcp_length = bytes - tcp_at;
    std::uint32_t pseudo =
        first.v6 ? checksum_add({headers.data() + 8, 32}, 0) : checksum_add({headers.data() + 12, 8}, 0);
    pseudo +=
        kTcp + static_cast<std::uint32_t>(tcp_length >> 16) + static_cast<std::uint32_t>(tcp_length & 0xFFFF);
    store16(headers.data() + tcp_at + 16, static_cast<std::uint16_t>(~checksum_finish(pseudo)));
    store_header(frame_header.data(), kNeedsChecksum, first.v6 ? kGsoTcpV6 : kGsoTcpV4,
                 static_cast<std::uint16_t>(first.headers), static_cast<std::uint16_t>(first.payload),
                 static_cast<std::uint16_t>(tcp_at), 16);
    pieces.clear();
    pieces.push_back(frame_header);
    pieces.push_back({headers.data(), first.headers});
    for (std::size_t k = i; k < end; ++k) pieces.push_back(packets[k].subspan(first.headers));
    write(pieces);
    i = end;
  }
}

// The ones' complement sum does not depend on the order of the bytes within its 16-bit words but
// for a swap of the result's two bytes, so the words are summed in the machine's order, 32 bits
// at a time into 64-bit lanes that cannot overflow before 2^32 words: a loop the compiler turns
// into vector adds, where the words taken one by one in network order could not be.
std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t lanes[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t word;
      std::memcpy(&word, p + i + 4 * k, sizeof word);
      lanes[k] += word;
    }
  }
  std::uint64_t native = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i + 4 <= n; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, p + i, sizeof word);
    native += word;
  }
  for (; i + 2 <= n; i += 2) {
    std::uint16_t word;
    std::memcpy(&word, p + i, sizeof word);
    native += word;
  }
  std::uint64_t total = 0;
  if (i < n) total = static_cast<std::uint32_t>(p[i]) << 8;  // the odd byte, padded, in network order
  while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
  if constexpr (std::endian::native == std::endian::little)
    native = static_cast<std::uint16_t>((native << 8) | (native >> 8));
  total += native + sum;
  while (total >> 32) total = (total & 0xFFFFFFFF) + (total >> 32);
  // Fold to 32 bits twice over: the caller may still add to the result.
  total = (total & 0xFFFF) + ((total >> 16) & 0xFFFF) + (total >> 32);
  return static_cast<std::uint32_t>(total);
}

std::uint16_t checksum_finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

bool split_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> scratch,
                 const std::function<void(std::span<const std::uint8_t>)>& emit) {
  if (frame.size() < kVnetHeaderSize) return false;
  const Header header = read_header(frame.data());
  const auto packet = frame.subspan(kVnetHeaderSize);
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  if (gso == kGsoTcpV4 || gso == kGsoTcpV6) {
    if ((header.flags & kNeedsChecksum) == 0) return false;
    return split_tcp(packet, header, gso == kGsoTcpV6, scratch, emit);
  }
  if (gso == kGsoUdpL4) {
    if ((header.flags & kNeedsChecksum) == 0) return false;
    return split_udp(packet, header, scratch, emit);
  }
  if (gso != kGsoNone) return false;
  if ((header.flags & kNeedsChecksum) == 0) {
    emit(packet);
    return true;
  }
  if (scratch.size() < packet.size()) return false;
  std::memcpy(scratch.data(), packet.data(), packet.size());
  if (!finish_partial(scratch.data(), packet.size(), header.csum_start, header.csum_offset)) return false;
  emit(scratch.first(packet.size()));
  return true;
}

}  // namespace tarnwick::wintun_library
