#pragma once
// When the packets opened from the server's datagrams enter the adapter: at once, or after a short
// while in which more may arrive. A server that sends one datagram per system call (wireguard-go)
// spaces them a few microseconds apart, so a loop that keeps up reads them one at a time; written
// one by one, consecutive TCP segments of a flow cannot be merged into one large write, and the
// receiving system acknowledges each pair of them up the tunnel, more work for the server. While
// datagrams keep coming, the packets of a batch therefore wait a little for those of the next ones,
// never longer than kLongest after the first of them was opened; a datagram after a quiet moment
// (a ping at rest, the first of a burst) enters at once, and so do packets that nothing could be
// merged with (acknowledgements alone, pings, other protocols' datagrams).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::tunnel {

// Whether `packet` is a TCP segment that carries data, what the adapter may merge with others:
// IPv4 (not a fragment) or IPv6 without extension headers.
inline bool carries_tcp_data(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return false;
  std::size_t ip_header = 0;
  std::size_t total = 0;
  if (packet[0] >> 4 == 4) {
    ip_header = std::size_t{packet[0] & 0x0fu} * 4;
    const bool fragment = (packet[6] & 0x3fu) != 0 || packet[7] != 0;
    if (packet[9] != 6 || fragment || ip_header < 20) return false;
    total = std::size_t{packet[2]} << 8 | packet[3];
  } else if (packet[0] >> 4 == 6 && packet.size() >= 40) {
    ip_header = 40;
    if (packet[6] != 6) return false;
    total = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
  } else {
    return false;
  }
  total = total < packet.size() ? total : packet.size();
  if (total < ip_header + 20) return false;
  const std::size_t tcp_header = static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
  return tcp_header >= 20 && total > ip_header + tcp_header;
}

class AdapterGather {
 public:
  using Clock = std::chrono::steady_clock;
  // Batches of datagrams read closer together than this are one flow of traffic.
  static constexpr auto kFlowGap = std::chrono::microseconds(500);
  // The longest a packet waits for others.
  static constexpr auto kLongest = std::chrono::microseconds(100);
  // Packets enough to write: their merged segments fill a good part of a large write already.
  static constexpr std::size_t kEnough = 32;

  // After a batch of `datagrams` read at `now` (`full`: as many as one read takes, so more are
  // probably queued and read at once) that leaves `held` packets waiting, the earlier ones
  // included, of which `mergeable` carry TCP data: whether to write them now; when not, they wait
  // until deadline().
  bool after_batch(std::size_t datagrams, bool full, std::size_t held, std::size_t mergeable,
                   Clock::time_point now) {
    const bool flowing = any_batch_ && now - last_batch_ < kFlowGap;
    if (datagrams > 0) {
      last_batch_ = now;
      any_batch_ = true;
    }
    if (held == 0) {
      holding_ = false;
      return true;
    }
    if (!holding_) first_held_ = now;
    if (full || held >= kEnough || mergeable == 0 || !flowing || now >= first_held_ + kLongest) {
      holding_ = false;
      return true;
    }
    holding_ = true;
    return false;
  }
  // The waiting packets have entered the adapter, whatever made them.
  void written() { holding_ = false; }
  // While packets wait: when they enter at the latest.
  std::optional<Clock::time_point> deadline() const {
    if (!holding_) return std::nullopt;
    return first_held_ + kLongest;
  }

 private:
  Clock::time_point last_batch_{};  // when the latest batch of datagrams was read, once any_batch_
  Clock::time_point first_held_{};  // when the first waiting packet's batch was read, while holding_
  bool any_batch_ = false;
  bool holding_ = false;
};

}  // namespace tarnwick::tunnel
