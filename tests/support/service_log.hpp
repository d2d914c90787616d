#pragma once
// The service log as tests read it: the file the service keeps under a ProgramData folder, and
// the messages of its lines, each without the "[time stamp] " it starts with.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test_support {

// The log as it stands under `programdata`, or "" when there is none yet.
std::string read_service_log(const std::filesystem::path& programdata);

// The messages of the log's lines in order; a line without a time stamp is kept whole.
std::vector<std::string> log_messages(std::string_view log);

// How many times `what` (not empty) stands in a log, or any text, counted without overlap.
std::size_t count(std::string_view text, std::string_view what);

}  // namespace tarnwick::test_support
