#pragma once
// Whether a folder's content is root's (or this process's own user's) alone to decide: what a
// privileged program runs or loads from a folder must not be placed there by another user.
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::platform {

// The folder, once every link in its path is resolved, and every folder above it up to the root
// must be owned by root or by this process's user, and none may be writable by anybody else;
// above the folder itself a shared folder with the sticky bit (as /tmp) is allowed, since nobody
// can move or replace another's entries there. Gives the resolved folder, to be used in place of
// the given one, so that a link changed later leads nowhere new. Errors: the system's text (a
// missing folder, for instance), or for the first folder that fails "<folder> n'est pas un
// dossier", "<folder> appartient à un autre utilisateur" or "<folder> est modifiable par d'autres
// utilisateurs".
std::expected<std::filesystem::path, std::string> trusted_folder(const std::filesystem::path& folder);

}  // namespace tarnwick::platform
