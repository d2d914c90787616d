#pragma once
// The session token, kept only in %APPDATA%\Tarnwick\auth_token, protected for the current user.
// Its presence is the one sign-in state of the client. No copy is kept in memory: every API
// request loads it afresh. None of these functions logs or shows the token.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::api {

// The token file's path in the places' APPDATA; creates the folder (and its parents) on every call.
// Fails when there is no APPDATA or the folder cannot be made. The protection's key is the one
// in the places' data folder.
std::expected<std::filesystem::path, std::string> auth_token_path(const platform::Places& places);

// The stored token. A file that is not a blob of this user is taken as the clear-text token of an
// older version when, trimmed, it has the form the API issues (visible ASCII, at most 4096 bytes):
// it is then stored protected and returned. Anything else there is no token and the file is
// removed. Fails when there is no file to read or it holds no usable token (protected bytes that
// are not UTF-8, nothing left after trimming, not a token's form), besides the path's failures;
// a blob of this user whose key cannot be read now fails with "échec déchiffrement DPAPI" and
// keeps its file.
std::expected<std::string, std::string> load_auth_token(const platform::Places& places);

// Protects and stores the token, replacing any earlier one. Fails when protecting or writing it
// fails, besides the path's failures.
std::expected<void, std::string> save_auth_token(const platform::Places& places, std::string_view token);

// Deletes the token file; a missing file is success. Fails with the path's failures or when the
// file cannot be removed.
std::expected<void, std::string> clear_auth_token(const platform::Places& places);

}  // namespace tarnwick::api
