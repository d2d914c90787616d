#pragma once
// The service log as tests read it: the file the service keeps under a ProgramData folder, and
// the messages of its lines, each without the "[time stamp] " it starts with.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/log/service_log.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

// The log as it stands under `programdata`, or "" when there is none yet.
std::string read_service_log(const std::filesystem::path& programdata);

// The service log under `programdata`, where the service keeps it, for a unit a test runs.
service_log::Log service_log_under(const std::filesystem::path& programdata);

// A service log of the test's own, in a scratch folder that goes with it.
class ScratchLog {
 public:
  explicit ScratchLog(const std::string& prefix = "tw-log") : scratch_(prefix) {}
  const service_log::Log& log() const { return log_; }
  // The log as it stands, or "" when there is none yet.
  std::string text() const { return read_service_log(scratch_.path()); }

 private:
  TempDir scratch_;
  service_log::Log log_ = service_log_under(scratch_.path());
};

// The messages of the log's lines in order; a line without a time stamp is kept whole.
std::vector<std::string> log_messages(std::string_view log);

// How many times `what` (not empty) stands in a log, or any text, counted without overlap.
std::size_t count(std::string_view text, std::string_view what);

}  // namespace tarnwick::test_support
