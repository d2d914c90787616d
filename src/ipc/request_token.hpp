#pragma once
// The request token the desktop client keeps in its profile, as the service finds and checks it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ipc {

// Where a profile keeps its token: <profile>/<roaming folder>/Tarnwick/ipc_token.
std::filesystem::path token_path_in_profile(const std::filesystem::path& profile);

// Looks through every profile folder under users_dir() (links to folders are skipped), takes the
// token file written last (on a tie the one listed first) and returns its content trimmed of
// white space. Nothing when no file is found, the chosen one cannot be read, or it is empty after
// trimming. Looked up afresh on every call.
std::optional<std::string> find_request_token();

// True only when both texts have the same length and every byte matches; the time taken depends
// on the length alone, never on where the first difference lies.
bool tokens_equal(std::string_view presented, std::string_view expected) noexcept;

}  // namespace tarnwick::ipc
