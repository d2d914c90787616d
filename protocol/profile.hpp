#pragma once
// The product's own files in the user's profile and in ProgramData. The platform knows those
// folders; the product's name and the files it keeps there are the application's, handed down
// from here.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "lib/log/line_log.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::profile {

// The folder's name below each profile folder.
inline constexpr std::string_view kProductName = "Tarnwick";

// The client's folder and every parent it makes are the user's alone, as the roaming profile is on
// Windows: whoever else could write there could put settings, credentials or a token in the
// user's place.
inline constexpr mode_t kClientFolderMode = 0700;

// A file of the client's own folder <APPDATA of the places>/Tarnwick, the folder and its parents
// created on every call. The error says which step failed, so that each caller words it in its own texts.
struct ClientFileError {
  bool appdata_missing = false;  // no APPDATA, or one that is not valid UTF-8
  int folder_error = 0;          // errno of creating the folder, when APPDATA was there
};
std::expected<std::filesystem::path, ClientFileError> client_file(const platform::Places& places,
                                                                  std::string_view file_name);

// The request token's place below a profile's roaming folder: Tarnwick/ipc_token.
std::filesystem::path request_token_place();

// Where the account's request token lives, for the client that writes it and the service that
// reads it alike: the place above, below the account's roaming folder in the places' users folder.
std::filesystem::path request_token_file(const platform::Places& places, const platform::Account& account);

// The product's folder below ProgramData, which the service's log and its server-route record
// share: readable by everyone, as the service's log has always been, writable by its writer alone.
std::filesystem::path program_data_folder(const platform::Places& places);
inline constexpr mode_t kProgramDataFolderMode = 0755;

// The service log, <ProgramData>/Tarnwick/service.log, written by the service and by the client
// that starts it: readable by everyone, its folder made as above.
line_log::LogPlace service_log(const platform::Places& places);

}  // namespace tarnwick::profile
