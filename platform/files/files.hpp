#pragma once
// Whole-file reads and writes of the user's own files, with the system's error number on failure
// so that each caller words the error in its own texts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Every byte of the file, or errno.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file, then writes all of `bytes`, or errno. A new file is private to
// its owner (0600), as the roaming profile is on Windows.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarnwick::platform
