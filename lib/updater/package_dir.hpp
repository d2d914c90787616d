#pragma once
// The folder that downloaded update packages are written to: <cache>/<product>/updates, the cache
// being the user's cache folder as the desktop names it (Places::cache_home). What lies there is run, so it
// must belong to the user alone: created 0700, and an existing one is used only when it is a real folder (not
// a link) owned by the user, its access narrowed to 0700.
//
// It is handed out as a descriptor, and everything in it is reached through that descriptor,
// never by its path again: another user who can write a folder above it (a cache in a shared
// folder) can rename it away or put a folder of their own at its name, but cannot enter the one
// the descriptor holds, so what is written there is what is verified and what is run.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/descriptor.hpp"

namespace tarnwick::updater {

// The folder, made ready; fails with "dossier des mises à jour : {cause}", the cause
// "dossier de cache introuvable" when there is no cache folder.
std::expected<platform::Descriptor, std::string> open_package_dir(
    const std::optional<std::filesystem::path>& cache_home, std::string_view product);

}  // namespace tarnwick::updater
