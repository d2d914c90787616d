#include "tests/support/service_folders.hpp"

#include <fstream>

#include "tests/support/service_log.hpp"

namespace fs = std::filesystem;

namespace tarnwick::test_support {
namespace {

platform::Places places_under(const fs::path& root) {
  auto places = platform::places_from_environment();
  places.program_data = root / "programdata";
  places.users = root / "users";
  places.temp = root / "tmp";
  platform::set_variable(places.environment, "TARNWICK_PROGRAMDATA", places.program_data.string());
  platform::set_variable(places.environment, "TARNWICK_USERS", places.users->string());
  platform::set_variable(places.environment, "TMPDIR", places.temp.string());
  return places;
}

}  // namespace

ServicePlaces::ServicePlaces(const std::string& prefix, const std::string& token)
    : scratch_(prefix), places_(places_under(root())), log_(service_log_under(programdata())) {
  if (!ok()) return;
  // The temp folder must exist for the programs that write there; ProgramData is left for the
  // service to make, as it does on a machine where it runs for the first time.
  std::error_code ignored;
  fs::create_directories(root() / "tmp", ignored);
  fs::create_directories(root_appdata(), ignored);
  if (token.empty()) return;
  fs::create_directories(token_file().parent_path(), ignored);
  std::ofstream(token_file()) << token;
}

std::string ServicePlaces::service_log() const { return read_service_log(programdata()); }

ServiceFolders::ServiceFolders(const std::string& prefix, const std::string& token)
    : ServicePlaces(prefix, token),
      programdata_("TARNWICK_PROGRAMDATA", programdata().string()),
      users_("TARNWICK_USERS", users().string()),
      tmpdir_("TMPDIR", (root() / "tmp").string()) {}

platform::Places ServicePlaces::for_client(platform::Places places) const {
  places.program_data = programdata();
  places.users = users();
  places.temp = root() / "tmp";
  places.appdata = root_appdata();
  return places;
}

}  // namespace tarnwick::test_support
