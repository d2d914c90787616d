/*
 * Builds the paths of the product's files from the platform's places; only client_file touches the
 * disk, and the others just join paths.
 */
#include "protocol/profile.hpp"

#include "lib/text/utf8.hpp"
#include "platform/files/files.hpp"

namespace tarnwick::profile {

std::expected<std::filesystem::path, ClientFileError> client_file(const platform::Places& places,
                                                                  std::string_view file_name) {
  const auto& appdata = places.appdata;
  // An absent or non-UTF-8 APPDATA is refused before any folder is made, and is reported as
  // appdata_missing with no errno.
  if (!appdata || text::utf8_fault(appdata->native())) return std::unexpected(ClientFileError{true, 0});
  const auto folder = *appdata / kProductName;
  // The folder is made on every call, so one deleted meanwhile comes back; a failure carries
  // make_folders' errno.
  if (auto made = platform::make_folders(folder, kClientFolderMode); !made)
    return std::unexpected(ClientFileError{false, made.error()});
  return folder / file_name;
}

std::filesystem::path request_token_place() { return std::filesystem::path(kProductName) / "ipc_token"; }

std::filesystem::path request_token_file(const platform::Places& places, const platform::Account& account) {
  return platform::roaming_dir(places.users, account) / request_token_place();
}

std::filesystem::path program_data_folder(const platform::Places& places) {
  return places.program_data / kProductName;
}

line_log::LogPlace service_log(const platform::Places& places) {
  return {.file = program_data_folder(places) / "service.log",
          .folder_mode = kProgramDataFolderMode,
          .file_mode = 0644};
}

}  // namespace tarnwick::profile
