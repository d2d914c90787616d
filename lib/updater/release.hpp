#pragma once
// What the release signer promises in a package's trusted comment: among its fields (separated by
// spaces or tabs) exactly one field "version:<V>", V being the version the package is. minisign signs the
// trusted comment with the package, so a package is installed only as the version its signature
// names, and an older signed package can never be offered as a newer version.
#include <string_view>

namespace tarnwick::updater {

// True when `trusted_comment` has exactly one field that starts with "version:", and that field
// is "version:" followed by `version`.
bool names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace tarnwick::updater
