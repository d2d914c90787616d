/*
 * Closes the bursts that note() opens: flush reports each elapsed period's repeats or ends a quiet
 * burst, and finish reports whatever is left.
 */
#include "service/tunnel/repeated_line.hpp"

namespace tarnwick::tunnel {

void RepeatedLine::flush(Clock::time_point now) {
  if (!in_burst_ || now - since_ < kPeriod) return;
  // No repeats since the last line ends the burst, so the next failure gets its own line again.
  if (repeats_ == 0) {
    in_burst_ = false;
    return;
  }
  write_repeats(now);
}

void RepeatedLine::finish(Clock::time_point now) {
  if (in_burst_ && repeats_ > 0) write_repeats(now);
  in_burst_ = false;
}

void RepeatedLine::write_repeats(Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
  write(lead_ + std::to_string(repeats_) + " répétitions en " + std::to_string(seconds) + " s");
  repeats_ = 0;
  // The next period counts from this line, e.g. 12 repeats flushed at 6 s are written as "12
  // répétitions en 6 s".
  since_ = now;
}

void RepeatedLine::write(const std::string& line) { log_.write(line); }

}  // namespace tarnwick::tunnel
