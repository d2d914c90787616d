/*
 * Builds an updater from validated settings, looks for an offered update by fetching a
 * size-bounded manifest from each https endpoint in turn, and downloads, verifies and launches the
 * package. Before any byte of a package is fetched, its signature is read and the offered version
 * is checked against the running one and the signed comment. The package is then streamed into a
 * fresh PackageFile, capped in size and watched for stalls, reopened read-only and verified
 * through that descriptor. Every failure is a French text prefixed by its stage.
 */
#include "lib/updater/updater.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/https/bounded_body.hpp"
#include "lib/https/http.hpp"
#include "lib/updater/installer.hpp"
#include "lib/updater/manifest.hpp"
#include "lib/updater/package_dir.hpp"
#include "lib/updater/package_file.hpp"
#include "lib/updater/release.hpp"

namespace tarnwick::updater {
namespace {

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// Whoever answers the update address may offer any package ever signed: only one signed as the
// offered version, which must be newer than this one, is taken.
std::expected<void, std::string> check_offered(const Update& update, const Signature& signature,
                                               const Version& running) {
  auto fail = [](const std::string& cause) {
    return std::unexpected("vérification de la mise à jour : " + cause);
  };
  const auto offered = parse_version(update.version);
  if (!offered) return fail(offered.error());
  // An equal version is refused too, so the running release is never offered again as an update.
  if (compare(*offered, running) <= 0) {
    return fail("la version " + update.version + " n'est pas plus récente que la version installée");
  }
  // The manifest's version text must follow "version:" exactly as written, so "1.2.0" in the
  // manifest and "version:1.2" in the comment do not match.
  if (!names_version(signature.trusted_comment, update.version)) {
    return fail("la signature ne désigne pas la version " + update.version);
  }
  return {};
}

}  // namespace

std::expected<Updater, std::string> Updater::from_settings(const Settings& settings,
                                                           const std::string& running_version,
                                                           std::optional<std::filesystem::path> cache_home,
                                                           Transport transport) {
  auto fail = [](const std::string& cause) {
    return std::unexpected("réglages de mise à jour invalides : " + cause);
  };
  Updater updater;
  // Refusing an empty list here is what lets check count on at least one endpoint being tried.
  if (settings.endpoints.empty()) return fail("`endpoints` doit être une liste non vide d'adresses");
  for (const auto& endpoint : settings.endpoints) {
    if (!is_https(endpoint))
      return fail("adresse de manifeste non https : " + nlohmann::json(endpoint).dump());
    updater.endpoints_.push_back(endpoint);
  }
  if (settings.pubkey.empty()) return fail("`pubkey` manquant");
  auto key = read_public_key_base64(settings.pubkey);
  if (!key) return fail(key.error());
  updater.key_ = *key;
  auto running = parse_version(running_version);
  if (!running) return fail(running.error());
  updater.running_ = std::move(*running);
  updater.product_ = settings.product;
  updater.cache_home_ = std::move(cache_home);
  updater.transport_ = std::move(transport);
  return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::expected<std::optional<Update>, std::string> result = std::unexpected(std::string());
  for (const auto& endpoint : endpoints_) {
    result = check_at(endpoint);
    // The first endpoint that answers at all, with or without an update, ends the search; only
    // failures move on to the next.
    if (result) return result;
  }
  return result;
}

std::expected<std::optional<Update>, std::string> Updater::check_at(const std::string& endpoint) const {
  auto fail = [](const std::string& cause) { return std::unexpected("recherche de mise à jour : " + cause); };
  const https::HttpClient client(
      https::HttpSettings{endpoint, transport_.ca_pem, transport_.manifest_timeout_ms});
  https::BoundedBody body(transport_.max_manifest_bytes);
  https::HttpRequest request;
  request.url = endpoint;
  request.follow_https_redirects = true;
  request.sink = [&body](std::string_view piece) { return body.take(piece); };
  const auto reply = client.exchange(request);
  // Checked ahead of the reply, so a manifest that went over the bound is reported as too large
  // whatever the exchange itself returned.
  if (body.overflowed())
    return fail("manifeste de plus de " + std::to_string(transport_.max_manifest_bytes) + " octets");
  if (!reply) return fail(reply.error().description);
  if (reply->status != 200) return fail("réponse HTTP " + std::to_string(reply->status));

  auto manifest = read_manifest(body.release());
  if (!manifest) return fail("manifeste illisible : " + manifest.error());
  auto offered = parse_version(manifest->version);
  if (!offered) return fail("manifeste : " + offered.error());
  // A version that is not newer is a successful answer of no update, so check does not go on to
  // the other endpoints.
  if (compare(*offered, running_) <= 0) return std::optional<Update>();
  const auto package = manifest->platforms.find(std::string(kPlatform));
  if (package == manifest->platforms.end()) {
    return fail("le manifeste n'offre aucun paquet pour " + std::string(kPlatform));
  }
  return std::optional<Update>(
      Update{manifest->version, manifest->notes, package->second.url, package->second.signature});
}

std::expected<PackageFile, std::string> Updater::download(const Update& update) const {
  auto fail = [](const std::string& cause) {
    return std::unexpected("téléchargement de la mise à jour : " + cause);
  };
  // The package address is checked here rather than in check_at, so any Update passed to download
  // meets the same rule.
  if (!is_https(update.url)) return fail("adresse du paquet non https");
  // A signature that cannot even be read, or that names another version, spares the download; its
  // trusted comment is proven the key's own with the package, below.
  auto signature = read_signature_base64(update.signature);
  // These checks come before the folder and the file exist, so a refused update leaves nothing on
  // disk.
  if (!signature) return std::unexpected("vérification de la mise à jour : " + signature.error());
  if (auto offered = check_offered(update, *signature, running_); !offered) {
    return std::unexpected(offered.error());
  }
  auto dir = open_package_dir(cache_home_, product_);
  if (!dir) return fail(dir.error());
  // The folder descriptor moves into the file, which then owns it; if any later step fails,
  // returning drops the file and its destructor unlinks it.
  auto file = PackageFile::create(std::move(*dir));
  if (!file) return fail("création du fichier : " + file.error());

  const https::HttpClient client(
      https::HttpSettings{update.url, transport_.ca_pem, transport_.download_timeout_ms});
  std::size_t received = 0;
  bool too_large = false;
  // The write's own failure, taken when it happens: by the time curl returns, errno says
  // whatever curl's clean-up last met.
  std::optional<std::string> write_failure;
  // curl ends a stalled exchange with the same code as a timed-out one; the time since the last
  // piece tells them apart.
  auto last_piece = std::chrono::steady_clock::now();
  https::HttpRequest request;
  request.url = update.url;
  request.follow_https_redirects = true;
  request.stall_seconds = transport_.download_stall_seconds;
  request.sink = [&](std::string_view piece) {
    last_piece = std::chrono::steady_clock::now();
    // Written as a subtraction so that no sum can overflow, since received never exceeds the
    // maximum. With 512 MiB allowed and 10 bytes left, a 16-byte piece sets too_large and none of
    // it is written.
    if (piece.size() > transport_.max_package_bytes - received) {
      too_large = true;
      return false;
    }
    received += piece.size();
    if (auto written = file->write(piece); !written) {
      write_failure = std::move(written.error());
      return false;
    }
    return true;
  };
  const auto reply = client.exchange(request);
  // The sink's own reasons are reported ahead of the reply, since either of them is what stopped
  // the exchange.
  if (too_large) return fail("paquet de plus de " + std::to_string(transport_.max_package_bytes) + " octets");
  if (write_failure) return fail("écriture du fichier : " + *write_failure);
  const auto stall = std::chrono::seconds(transport_.download_stall_seconds);
  // A stall setting of zero turns this off. With 30 s, a failed exchange whose last piece came 30
  // s or more ago is reported as stalled; otherwise the reply's error is reported.
  if (!reply && stall.count() > 0 && std::chrono::steady_clock::now() - last_piece >= stall) {
    return fail("aucun octet reçu pendant " + std::to_string(stall.count()) + " s");
  }
  if (!reply) return fail(reply.error().description);
  if (reply->status != 200) return fail("réponse HTTP " + std::to_string(reply->status));
  if (auto written = file->finish_writing(); !written)
    return fail("écriture du fichier : " + written.error());

  // Verification is given the same open file that download returns and download_and_install later
  // starts, so what is started is what was verified.
  if (auto verified = verify_descriptor(key_, *signature, file->descriptor()); !verified) {
    return std::unexpected("vérification de la mise à jour : " + verified.error());
  }
  return std::move(*file);
}

std::expected<void, std::string> Updater::download_and_install(const Update& update) const {
  auto package = download(update);
  if (!package) return std::unexpected(package.error());
  auto fail = [](const std::string& cause) {
    return std::unexpected("lancement de l'installateur : " + cause);
  };
  // Sets mode 0700 through the descriptor, so the file stays the owner's alone.
  if (auto executable = package->make_executable(); !executable) return fail(executable.error());
  auto started = start_installer(package->descriptor());
  // On this failure the file is not yet kept, so it is removed when package goes.
  if (!started) return fail(started.error());
  // The started installer is this file: it stays in the folder.
  package->keep();
  // The installer replaces this program: the client ends now, before anything else of it runs,
  // and without its exit handling (so the session survives for the restarted client).
  ::_exit(0);
}

}  // namespace tarnwick::updater
