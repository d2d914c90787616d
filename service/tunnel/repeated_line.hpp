#pragma once
// A failure that can happen once per datagram is logged once per burst: its own line for the
// first, then the number of repeats at most once a period, so that a flood of bad datagrams
// neither floods the log nor slows the loop with a write each.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "service/log/service_log.hpp"

namespace tarnwick::tunnel {

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{5};

  // `lead` starts every line, e.g. "erreur tunnel : "; the lines go to `log`, which outlives this.
  RepeatedLine(std::string lead, const service_log::Log& log) : lead_(std::move(lead)), log_(log) {}

  // One failure at `now`. The first of a burst is logged as lead + describe(); later ones are
  // only counted, and describe is not called for them.
  template <typename Describe>
  void note(Describe&& describe, Clock::time_point now) {
    if (in_burst_) {
      ++repeats_;
      return;
    }
    write(lead_ + describe());
    in_burst_ = true;
    since_ = now;
  }

  // To be called every second or so: once a period has passed since the burst's last line, logs
  // the repeats counted meanwhile, or ends the burst when there were none.
  void flush(Clock::time_point now);

  // To be called when the failures can no longer happen (the loop ends): logs the repeats counted
  // since the last line, however short the time since.
  void finish(Clock::time_point now);

 private:
  void write_repeats(Clock::time_point now);
  void write(const std::string& line);

  std::string lead_;
  const service_log::Log& log_;
  bool in_burst_ = false;
  std::uint64_t repeats_ = 0;
  Clock::time_point since_{};
};

}  // namespace tarnwick::tunnel
