#pragma once
// Files of the client's per-user folder (%APPDATA%\Tarnwick): the path, created on every call,
// and whole-file reads and writes that report the system's error text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::commands {

// <APPDATA of the places>/Tarnwick/<file_name>, creating the folder and its parents. Fails when
// there is no APPDATA (or it is not valid Unicode), or with the system's text when the folder
// cannot be made, the text naming `what` the folder is for.
std::expected<std::filesystem::path, std::string> profile_file(const platform::Places& places,
                                                               std::string_view file_name,
                                                               std::string_view what);

// The whole file's bytes, or the system's text ("No such file or directory (os error 2)"). Only a
// regular file of the user's own of a profile's size is read (platform's read_own_file), never
// waited on: anything else fails at once.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path);

// Replaces the file's whole content in one step (the old content or the new, never a part, even
// after a crash); the file is private to the user, as the roaming profile is on Windows. A file
// the caller may not write is left as it is. Fails with the system's text.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarnwick::commands
