#pragma once
// The one rule for what counts as a user's request token file, for the service that checks a
// token against it and the client that sends it: a token the service would refuse is never sent.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::ipc {

// Every byte of the token file at `path`: a regular file (a link in its path is followed, with
// the caller's own rights) that `owner` owns, of at most a profile file's size; nothing else is
// read and nothing waits. Errno otherwise, EACCES for a file of another owner.
std::expected<std::string, int> read_token_file(const std::filesystem::path& path, uid_t owner);

}  // namespace tarnwick::ipc
