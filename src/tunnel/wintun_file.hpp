#pragma once
// The packet-tunnel library that the service carries, written out to <temp>/tarnwick/wintun.dll
// so that it can be loaded from there (by the tunnel start and by the orphan clean-up).
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::tunnel {

// Writes the whole library afresh on every call and returns the file's path. Fails, with the
// cause, when the folder cannot be made or is not private to this user, or when the file cannot
// be written.
std::expected<std::filesystem::path, std::string> extract_wintun();

}  // namespace tarnwick::tunnel
