#pragma once
// The folders the real service and a client running as root look in, under one scratch folder of
// the test's own: ProgramData (the service log, the service manager's records), the users'
// profiles with root's request token, and a temp folder. While the object lives the variables
// TARNWICK_PROGRAMDATA, TARNWICK_USERS and TMPDIR name them for the programs the test starts,
// which read them at their start; then they get their earlier values back and the folder goes
// with everything in it. A client run inside the test is handed for_client's places instead.
#include <filesystem>
#include <string>

#include "platform/paths/paths.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

class ServiceFolders {
 public:
  // A fresh /tmp/<prefix>-XXXXXX; root's request token holds `token` when it is not empty.
  explicit ServiceFolders(const std::string& prefix, const std::string& token = {});
  ServiceFolders(const ServiceFolders&) = delete;
  ServiceFolders& operator=(const ServiceFolders&) = delete;

  // False when the scratch folder could not be made.
  bool ok() const { return !root().empty(); }
  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path programdata() const { return root() / "programdata"; }
  std::filesystem::path users() const { return root() / "users"; }
  // root's application data folder: the APPDATA of a client that runs as root, and where the
  // service looks for that client's request token.
  std::filesystem::path root_appdata() const { return users() / "root" / ".config"; }
  std::filesystem::path token_file() const { return root_appdata() / "Tarnwick" / "ipc_token"; }
  // The service log as it stands, or "" when there is none yet.
  std::string service_log() const;
  // `places` with these folders in, as the client running as root sees them: ProgramData, the
  // users' profiles, the temp folder and root's application data folder as its APPDATA.
  platform::Places for_client(platform::Places places) const;

 private:
  TempDir scratch_;
  ScopedEnv programdata_;
  ScopedEnv users_;
  ScopedEnv tmpdir_;
};

}  // namespace tarnwick::test_support
