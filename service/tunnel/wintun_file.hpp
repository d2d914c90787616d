#pragma once
// The packet-tunnel library that the service carries, written out as wintun.dll so that it can be
// loaded from a file (by the tunnel start and by the orphan clean-up).
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::tunnel {

// One written copy of the library, in a folder made for it alone inside the temporary folder:
// nobody else can have named or prepared that place first (a shared /tmp gives every user the
// same fixed names). The file and its folder go with the object; a loaded copy stays loaded.
class ExtractedLibrary {
 public:
  explicit ExtractedLibrary(std::filesystem::path folder);
  ExtractedLibrary(ExtractedLibrary&& other) noexcept;
  ExtractedLibrary& operator=(ExtractedLibrary&&) = delete;
  ExtractedLibrary(const ExtractedLibrary&) = delete;
  ~ExtractedLibrary();

  std::filesystem::path path() const { return folder_ / "wintun.dll"; }

 private:
  std::filesystem::path folder_;  // empty once moved from
};

// Writes the whole library afresh on every call, in a private folder of ours below
// `temp_folder`. Fails, with the cause, when the temporary folder cannot hold one, or when the
// file cannot be written.
std::expected<ExtractedLibrary, std::string> extract_wintun(const std::filesystem::path& temp_folder);

}  // namespace tarnwick::tunnel
