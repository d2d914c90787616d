#pragma once
// The updater: reads the manifest at the configured endpoint, offers the version it names for
// this platform when that is newer than the running one, downloads that package into the user's
// private folder, installs it only when its minisign signature verifies against the configured
// key and its trusted comment names the offered version (release.hpp), and then ends the client
// so that the installer can replace it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/https/ca_bundle.hpp"
#include "lib/updater/minisign.hpp"
#include "lib/updater/package_file.hpp"
#include "lib/updater/settings.hpp"
#include "lib/updater/version.hpp"

namespace tarnwick::updater {

// How the updater reaches the network; the defaults are the client's, tests aim it elsewhere.
struct Transport {
  std::string ca_pem = std::string(https::ca_bundle());
  long manifest_timeout_ms = 15000;
  long download_timeout_ms = 10 * 60 * 1000;
  // A package download that receives nothing for this long ends instead of waiting out its time-out.
  long download_stall_seconds = 30;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
};

// An offered update: the version as the manifest writes it, its notes, and its package.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the package's .minisig file
};

class Updater {
 public:
  // From the settings, the running version and the user's cache folder the packages go below
  // (Places::cache_home); fails with "réglages de mise à jour invalides : {cause}" when an
  // endpoint is not https, the key is missing or unreadable, or the version is not one.
  static std::expected<Updater, std::string> from_settings(const Settings& settings,
                                                           const std::string& running_version,
                                                           std::optional<std::filesystem::path> cache_home,
                                                           Transport transport = {});

  // The update the manifest offers for this platform, or none when its version is not newer.
  // Endpoints are tried in order; the last one's failure is reported.
  std::expected<std::optional<Update>, std::string> check() const;

  // Downloads the package into the package folder and verifies it: the verified file, open
  // read-only. It is taken out of the folder when the file goes, and on failure.
  std::expected<PackageFile, std::string> download(const Update& update) const;

  // download, then starts the package as a detached installer and ends the process at once with
  // exit code 0, without the application's orderly exit. Returns only on failure, leaving nothing.
  std::expected<void, std::string> download_and_install(const Update& update) const;

 private:
  Updater() = default;
  std::expected<std::optional<Update>, std::string> check_at(const std::string& endpoint) const;

  std::vector<std::string> endpoints_;
  PublicKey key_;
  Version running_;
  std::string product_;
  std::optional<std::filesystem::path> cache_home_;
  Transport transport_;
};

// The updater's configuration, as start-up registers it in the managed state: the settings, the
// running version and the cache folder, from which each command builds its own updater.
struct Configuration {
  Settings settings;
  std::string version;
  std::optional<std::filesystem::path> cache_home;
  Transport transport;

  std::expected<Updater, std::string> updater() const {
    return Updater::from_settings(settings, version, cache_home, transport);
  }
};

}  // namespace tarnwick::updater
