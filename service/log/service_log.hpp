#pragma once
// The service log, one stamped line per call, "[seconds] message\n". The service's entry builds
// the one log at its start and hands it to every unit it builds, which keeps a reference to it;
// a test gives a unit a log of its own.
#include <string_view>
#include <utility>

#include "lib/log/line_log.hpp"

namespace tarnwick::service_log {

// Holds nothing but its place: any thread may write at once, each line appended whole.
class Log {
 public:
  explicit Log(line_log::LogPlace place) : place_(std::move(place)) {}

  // Appends one line "[seconds] message\n" to the log, its folder made first.
  void write(std::string_view message) const noexcept;

  const line_log::LogPlace& place() const { return place_; }

 private:
  line_log::LogPlace place_;
};

}  // namespace tarnwick::service_log
