#pragma once
// The folder that downloaded update packages are written to: <cache>/Tarnwick/updates, where the
// cache is $XDG_CACHE_HOME, else $HOME/.cache. It must belong to the user alone, since what lies
// there is run: created 0700, and an existing one is used only when it is a real folder (not a
// link) owned by the user, its access narrowed to 0700.
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::updater {

// The folder, made ready; fails with "dossier des mises à jour : {cause}".
std::expected<std::filesystem::path, std::string> package_dir();

}  // namespace tarnwick::updater
