#pragma once
// The folders the real service and a client running as root look in, under one scratch folder of
// the test's own: ProgramData (the service log, the service manager's records), the users'
// profiles with root's request token, and a temp folder. The folder goes with everything in it.
#include <filesystem>
#include <string>

#include "platform/paths/paths.hpp"
#include "service/log/service_log.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::test_support {

// The folders as places and a log, for the units a test runs in its own process.
class ServicePlaces {
 public:
  // A fresh /tmp/<prefix>-XXXXXX; root's request token holds `token` when it is not empty.
  explicit ServicePlaces(const std::string& prefix, const std::string& token = {});
  ServicePlaces(const ServicePlaces&) = delete;
  ServicePlaces& operator=(const ServicePlaces&) = delete;

  // False when the scratch folder could not be made.
  bool ok() const { return !root().empty(); }
  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path programdata() const { return root() / "programdata"; }
  std::filesystem::path users() const { return root() / "users"; }
  // root's application data folder: the APPDATA of a client that runs as root, and where the
  // service looks for that client's request token.
  std::filesystem::path root_appdata() const { return users() / "root" / ".config"; }
  std::filesystem::path token_file() const { return root_appdata() / "Tarnwick" / "ipc_token"; }
  // This program's places with the folders above in them, the tools it starts told them too.
  const platform::Places& places() const { return places_; }
  // The service log under programdata(), where the service keeps it.
  const service_log::Log& log() const { return log_; }
  // The service log as it stands, or "" when there is none yet.
  std::string service_log() const;
  // `places` with these folders in, as the client running as root sees them: ProgramData, the
  // users' profiles, the temp folder and root's application data folder as its APPDATA.
  platform::Places for_client(platform::Places places) const;

 private:
  TempDir scratch_;
  platform::Places places_;
  service_log::Log log_;
};

// The same folders named in the environment as well, by TARNWICK_PROGRAMDATA, TARNWICK_USERS and
// TMPDIR, for the programs a test starts (the service, sc, the client), which read it at their
// own start; the variables get their earlier values back when the object goes.
class ServiceFolders : public ServicePlaces {
 public:
  explicit ServiceFolders(const std::string& prefix, const std::string& token = {});

 private:
  ScopedEnv programdata_;
  ScopedEnv users_;
  ScopedEnv tmpdir_;
};

}  // namespace tarnwick::test_support
