#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-", optional build
// metadata after "+") and their precedence: numbers compared as numbers, a pre-release before its
// release, pre-release identifiers compared one by one, build metadata ignored.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between the dots
  std::string build;
};

// The version written in `text`, or why it is not one.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence; two versions that differ only in build metadata are equivalent.
std::weak_ordering compare(const Version& a, const Version& b);

}  // namespace tarnwick::updater
