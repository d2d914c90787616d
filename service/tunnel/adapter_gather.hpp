#pragma once
// When the packets opened from the server's datagrams enter the adapter: at once, or after a short
// while in which more may arrive. A server that sends one datagram per system call (wireguard-go)
// spaces them a few microseconds apart, so a loop that keeps up reads them one at a time; written
// one by one, consecutive TCP segments of a flow cannot be merged into one large write, and the
// receiving system acknowledges each pair of them up the tunnel, more work for the server. While
// datagrams keep coming, the packets of a batch therefore wait a little for those of the next ones,
// never longer than kLongest after the first of them was opened; a datagram after a quiet moment
// (a ping at rest, the first of a burst) enters at once.
#include <chrono>
#include <cstddef>

namespace tarnwick::tunnel {

class AdapterGather {
 public:
  using Clock = std::chrono::steady_clock;
  // Batches of datagrams read closer together than this are one flow of traffic.
  static constexpr auto kFlowGap = std::chrono::microseconds(500);
  // The longest a packet waits for others.
  static constexpr auto kLongest = std::chrono::microseconds(100);
  // Packets enough to write: their merged segments fill a good part of a large write already.
  static constexpr std::size_t kEnough = 32;

  // What becomes of the packets waiting for the adapter.
  struct Decision {
    bool write_now = false;
    Clock::time_point until{};  // while they wait: when they enter at the latest
  };

  // After a batch of `datagrams` read at `now` (`full`: as many as one read takes, so more are
  // probably queued and read at once) that leaves `held` packets waiting, the earlier ones
  // included: whether to write them now, or until when they may wait.
  Decision after_batch(std::size_t datagrams, bool full, std::size_t held, Clock::time_point now) {
    const bool flowing = any_batch_ && now - last_batch_ < kFlowGap;
    if (datagrams > 0) {
      last_batch_ = now;
      any_batch_ = true;
    }
    if (held == 0) {
      holding_ = false;
      return {true, {}};
    }
    if (!holding_) first_held_ = now;
    const auto until = first_held_ + kLongest;
    if (full || held >= kEnough || !flowing || now >= until) {
      holding_ = false;
      return {true, {}};
    }
    holding_ = true;
    return {false, until};
  }
  // The waiting packets have entered the adapter, whatever made them.
  void written() { holding_ = false; }

 private:
  Clock::time_point last_batch_{};  // when the latest batch of datagrams was read, once any_batch_
  Clock::time_point first_held_{};  // when the first waiting packet's batch was read, while holding_
  bool any_batch_ = false;
  bool holding_ = false;
};

}  // namespace tarnwick::tunnel
