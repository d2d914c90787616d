#pragma once
// The update manifest the updater fetches:
//
//   {"version": "0.2.45", "notes": "…", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/tarnwick-0.2.45.run",
//                                   "signature": "<base64 of the package's .minisig file>"}}}
//
// "notes" and "pub_date" may be absent or null; other keys are skipped, a key given twice is
// refused. Every platform entry must have both members.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::updater {

// The platform name this build looks for in a manifest.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct PlatformPackage {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformPackage> platforms;
};

// The manifest in `text`, or the reader's fault with its line and column.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

}  // namespace tarnwick::updater
