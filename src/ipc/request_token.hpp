#pragma once
// The request token the desktop client keeps in its profile, as the service finds and checks it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::ipc {

// Where a profile keeps its token: <profile>/<roaming folder>/Tarnwick/ipc_token.
std::filesystem::path token_path_in_profile(const std::filesystem::path& profile);

// The token of the user `uid`, taken only from that user's own profile: the login name's folder
// under users_dir(). Every folder below users_dir() and the file itself are opened without
// following links, and the file counts only when it is a regular file owned by `uid` and no
// larger than the bound; its content trimmed of white space is the token. Nothing when the user,
// the file or its content is missing or refused. Looked up afresh on every call.
std::optional<std::string> find_request_token(uid_t uid);

// True only when both texts have the same length and every byte matches; the time taken depends
// on the length alone, never on where the first difference lies.
bool tokens_equal(std::string_view presented, std::string_view expected) noexcept;

}  // namespace tarnwick::ipc
