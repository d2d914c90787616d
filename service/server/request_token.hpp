#pragma once
// The request token the desktop client keeps in its profile, as the service finds and checks it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::service {

// The token of the user `uid` among the profiles of `places`, taken only from that user's own token file
// (request_token_file of protocol/profile.hpp: the account's home, or its folder under the places' users
// folder). A service running as root reads the file with that user's own file-system rights, so a link in its
// path reaches only what the user could read himself; it counts only by the rule of platform's read_own_file
// (a regular file owned by `uid`, no larger than a profile's file, never waited on). Its content trimmed of
// white space is the token. Nothing when the user, the file or its content is missing or refused. Looked up
// afresh on every call.
std::optional<std::string> find_request_token(const platform::Places& places, uid_t uid);

// True only when both texts have the same length and every byte matches; the time taken depends
// on the length alone, never on where the first difference lies.
bool tokens_equal(std::string_view presented, std::string_view expected) noexcept;

}  // namespace tarnwick::service
