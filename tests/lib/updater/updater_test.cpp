// The updater against a real local HTTPS server, with packages signed at test time by the
// minisign tool: what check_update answers, and what install_update does in a client process of
// its own, where a good package's installer outlives the client and nothing else is ever run.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <nlohmann/json.hpp>

#include "client/commands/dispatcher.hpp"
#include "client/commands/updates.hpp"
#include "lib/updater/package_dir.hpp"
#include "lib/updater/release.hpp"
#include "lib/updater/updater.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/lib/updater/update_server.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/users.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
namespace test = tarnwick::test;
namespace test_support = tarnwick::test_support;
namespace updater = tarnwick::updater;
namespace commands = tarnwick::commands;
namespace webview = tarnwick::webview;
using nlohmann::json;
using test_support::read_file;

namespace {

constexpr std::size_t kMaxPackage = 1 << 20;

// Waits for the client that started it to be gone (the client may be gone before the shell even
// starts, so it is named by the pid the client wrote down), then writes what it saw of its start.
const char* const kInstaller = R"sh(#!/bin/sh
parent=$(cat "$TW_CLIENT_PID_FILE")
i=0
while kill -0 "$parent" 2>/dev/null && [ $i -lt 2000 ]; do i=$((i+1)); sleep 0.01; done
if kill -0 "$parent" 2>/dev/null; then alive=yes; else alive=no; fi
fds=$(for f in /proc/$$/fd/*; do readlink "$f"; done)
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
{
  echo "parent_alive=$alive"
  echo "pid=$$"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
  echo "args=$#"
  echo "$fds"
} > "$TW_MARKER.partial"
mv "$TW_MARKER.partial" "$TW_MARKER"
)sh";

std::string value_of(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Makes this process the subreaper of what its children leave behind: an installer that a client
// started becomes this process's child when the client ends, and so can be waited for.
class InstallerReaper {
 public:
  InstallerReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~InstallerReaper() {
    wait();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  InstallerReaper(const InstallerReaper&) = delete;
  InstallerReaper& operator=(const InstallerReaper&) = delete;

  // Returns once every installer started by an ended client has ended too (what it writes is
  // written), and at once when none was started.
  void wait() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
};

// updater_swap_attacker running as `user` on `above`, until stopped.
class SwapAttacker {
 public:
  SwapAttacker(const test_support::ScopedUser& user, const fs::path& above, const fs::path& program)
      : child_(test_support::spawn({"setpriv", "--reuid=" + std::to_string(user.uid()),
                                    "--regid=" + std::to_string(user.gid()), "--clear-groups",
                                    (test_support::build_bin() / "updater_swap_attacker").string(),
                                    above.string(), program.string()})) {}

  bool started() const { return child_.started(); }
  void stop() { child_.stop(); }

 private:
  test_support::Child child_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  test::Profile profile;
  test::Pki pki{profile.root() / "pki"};
  test::UpdateServer server{pki};
  // For the client the test starts (install), which reads it at its start.
  test_support::ScopedEnv cache{"XDG_CACHE_HOME", (profile.root() / "cache").string()};
  fs::path marker = profile.root() / "installer-ran";
  test_support::ScopedEnv marker_env{"TW_MARKER", marker.string()};
  test_support::ScopedEnv pid_env{"TW_CLIENT_PID_FILE", (profile.root() / "client-pid").string()};
  test::MinisignKey key{profile.root() / "keys", "release"};
  test::MinisignKey other{profile.root() / "keys", "other"};
  fs::path packages = profile.root() / "cache" / "Tarnwick" / "updates";
  InstallerReaper installers;

  // Serves `content` at /pkg/<name> and answers its signature by `by`, with `trusted_comment`, in
  // the manifest's form.
  std::string publish(const std::string& name, const std::string& content, const test::MinisignKey& by,
                      const std::string& trusted_comment = "version:0.2.45") {
    const fs::path file = profile.root() / ("signed-" + name);
    test::write_file(file, content);
    server.put("/pkg/" + name, content);
    return test::base64(test::minisign_sign(by, file, false, trusted_comment));
  }

  static std::string manifest(const std::string& version, const json& package,
                              std::optional<json> notes = {}) {
    json m = {{"version", version},
              {"pub_date", "2025-06-01T12:00:00Z"},
              {"platforms", {{"linux-x86_64", package}}}};
    if (notes) m["notes"] = *notes;
    return m.dump();
  }

  updater::Settings settings(const std::string& endpoint = "") const {
    return {
        {endpoint.empty() ? server.url("/updates/latest.json") : endpoint}, key.public_base64(), "Tarnwick"};
  }

  updater::Transport transport() const {
    updater::Transport t;
    t.ca_pem = pki.ca_pem;
    t.max_package_bytes = kMaxPackage;
    return t;
  }

  commands::CommandResult check(const updater::Settings& with_settings,
                                const std::string& version = "0.2.44") {
    const updater::Configuration configuration{with_settings, version, profile.places().cache_home,
                                               transport()};
    webview::AppHandle app;
    return app.runtime().block_on(commands::check_update(app, configuration));
  }

  // `launcher` comes before the client's own command line (a program that execs it).
  test_support::RunResult install(const updater::Settings& with_settings, long download_timeout_ms = 10000,
                                  long stall_seconds = 30, std::vector<std::string> launcher = {}) {
    const fs::path ca = profile.root() / "ca.pem";
    test::write_file(ca, pki.ca_pem);
    std::vector<std::string> argv = std::move(launcher);
    argv.insert(argv.end(), {(test_support::build_bin() / "updater_install_client").string(),
                             with_settings.pubkey, "0.2.44", ca.string(), std::to_string(kMaxPackage),
                             std::to_string(download_timeout_ms), std::to_string(stall_seconds)});
    argv.insert(argv.end(), with_settings.endpoints.begin(), with_settings.endpoints.end());
    return test_support::run(argv);
  }

  bool packages_left() const {
    std::error_code ec;
    return fs::exists(packages, ec) && !fs::is_empty(packages, ec);
  }
};

TEST_F(UpdaterTest, CheckAnswersTheOfferedVersion) {
  const std::string sig = publish("good", kInstaller, key);
  const json package = {{"url", server.url("/pkg/good")}, {"signature", sig}};
  const struct {
    const char* name;
    std::string manifest;
    const char* answer;
  } cases[] = {
      {"newer with notes", manifest("0.2.45", package, "Corrections « urgentes »"),
       R"({"version":"0.2.45","notes":"Corrections « urgentes »"})"},
      {"newer without notes", manifest("0.2.45", package), R"({"version":"0.2.45","notes":null})"},
      {"newer with null notes", manifest("0.3.0", package, json(nullptr)),
       R"({"version":"0.3.0","notes":null})"},
      {"pre-release of a newer version", manifest("0.2.45-beta.1", package),
       R"({"version":"0.2.45-beta.1","notes":null})"},
      {"same version", manifest("0.2.44", package, "x"), "null"},
      {"same version, other build", manifest("0.2.44+linux", package), "null"},
      {"older version", manifest("0.2.43", package, "x"), "null"},
      {"pre-release of the running version", manifest("0.2.44-rc.9", package), "null"},
      {"older, without this platform", json({{"version", "0.1.0"}, {"platforms", json::object()}}).dump(),
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/updates/latest.json", c.manifest);
    auto answer = check(settings());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
  EXPECT_FALSE(packages_left());
}

TEST_F(UpdaterTest, CheckFailuresAnswerTheUpdatersText) {
  const json package = {{"url", server.url("/pkg/good")}, {"signature", "x"}};
  server.redirect("/r/plain-manifest", server.plain_url("/updates/latest.json"));
  server.put("/updates/missing.json", "", 404);
  server.put("/updates/windows.json",
             json({{"version", "0.2.45"}, {"platforms", {{"windows-x86_64", package}}}}).dump());
  server.put("/updates/broken.json", R"({"version":"0.2.45","version":"0.2.46","platforms":{}})");
  server.put("/updates/badversion.json", manifest("0.2.45.1", package));
  server.put("/updates/huge.json", std::string(2 << 20, ' '));
  server.put("/updates/latest.json", manifest("0.2.45", package));
  const struct {
    const char* name;
    std::string endpoint;
    const char* error;  // the whole text, or its start when it ends with curl's words
    bool prefix;
  } cases[] = {
      {"unreachable", "https://127.0.0.1:1/updates/latest.json", "recherche de mise à jour : ", true},
      {"plain http behind a redirect", server.url("/r/plain-manifest"), "recherche de mise à jour : ", true},
      {"missing", server.url("/updates/missing.json"), "recherche de mise à jour : réponse HTTP 404", false},
      {"no package for this platform", server.url("/updates/windows.json"),
       "recherche de mise à jour : le manifeste n'offre aucun paquet pour linux-x86_64", false},
      {"key given twice", server.url("/updates/broken.json"),
       "recherche de mise à jour : manifeste illisible : duplicate field `version` at line 1 column 29",
       false},
      {"not a version", server.url("/updates/badversion.json"),
       "recherche de mise à jour : manifeste : version invalide : \"0.2.45.1\"", false},
      {"oversized", server.url("/updates/huge.json"),
       "recherche de mise à jour : manifeste de plus de 1048576 octets", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = check(settings(c.endpoint));
    ASSERT_FALSE(answer) << *answer;
    if (c.prefix) {
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      EXPECT_GT(answer.error().size(), std::string(c.error).size());
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
  }

  // Unusable settings fail before anything is fetched.
  const struct {
    const char* name;
    updater::Settings settings;
    std::string error;
  } unusable[] = {
      {"no endpoint",
       {{}, key.public_base64(), "Tarnwick"},
       "réglages de mise à jour invalides : `endpoints` doit être une liste non vide d'adresses"},
      {"http endpoint",
       {{server.plain_url("/updates/latest.json")}, key.public_base64(), "Tarnwick"},
       "réglages de mise à jour invalides : adresse de manifeste non https : \"" +
           server.plain_url("/updates/latest.json") + "\""},
      {"no key",
       {{server.url("/updates/latest.json")}, "", "Tarnwick"},
       "réglages de mise à jour invalides : `pubkey` manquant"},
      {"key not base64",
       {{server.url("/updates/latest.json")}, "RWQ", "Tarnwick"},
       "réglages de mise à jour invalides : clé publique : base64 invalide"},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.name);
    auto answer = check(c.settings);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(check(settings(), "0.2").error(),
            "réglages de mise à jour invalides : version invalide : \"0.2\"");
  test::TestApp bare;
  EXPECT_EQ(bare.invoke(commands::invoke_handler, "check_update").wait(),
            test::rejected("state not managed for field `updater` on command `check_update`"));
}

TEST(TrustedComment, NamesTheVersionInAFieldOfItsOwn) {
  const struct {
    const char* comment;
    const char* version;
    bool names;
  } cases[] = {
      {"version:0.2.45", "0.2.45", true},
      {"timestamp:1748779200\tfile:tarnwick.run\tversion:0.2.45", "0.2.45", true},
      {"release  version:0.2.45 linux", "0.2.45", true},
      {"version:0.2.45-beta.1", "0.2.45-beta.1", true},
      {"version:0.2.40", "0.2.45", false},
      {"version:0.2.45-beta.1", "0.2.45", false},
      {"version:0.2.45", "0.2.45+linux", false},
      {"version:0.2.4", "0.2.45", false},
      {"xversion:0.2.45", "0.2.45", false},
      {"version: 0.2.45", "0.2.45", false},
      {"Version:0.2.45", "0.2.45", false},
      {"tarnwick 0.2.45", "0.2.45", false},
      {"version:0.2.45", "", false},
      {"", "0.2.45", false},
      // Exactly one version field: a second one, whatever it says, names no one version.
      {"version:0.2.40 version:0.2.45", "0.2.45", false},
      {"version:0.2.45\tversion:0.2.40", "0.2.45", false},
      {"version:0.2.45 version:0.2.45", "0.2.45", false},
      {"version:0.2.45 version:", "0.2.45", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::names_version(c.comment, c.version), c.names) << c.comment << " / " << c.version;
  }
}

// The endpoints are tried in order until one answers; the last one's failure is the answer.
TEST_F(UpdaterTest, CheckFallsBackToTheNextEndpoint) {
  const json package = {{"url", server.url("/pkg/good")}, {"signature", "x"}};
  server.put("/updates/latest.json", manifest("0.2.45", package, "n"));
  server.put("/updates/missing.json", "", 404);
  const std::string unreachable = "https://127.0.0.1:1/updates/latest.json";
  const auto with_endpoints = [&](const std::vector<std::string>& endpoints) {
    return updater::Settings{endpoints, key.public_base64(), "Tarnwick"};
  };

  for (const auto& first : {unreachable, server.url("/updates/missing.json")}) {
    SCOPED_TRACE(first);
    auto answer = check(with_endpoints({first, server.url("/updates/latest.json")}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"version":"0.2.45","notes":"n"})");
  }
  EXPECT_EQ(check(with_endpoints({unreachable, server.url("/updates/missing.json")})).error(),
            "recherche de mise à jour : réponse HTTP 404");
  // The first that answers is taken, even when a later one offers more.
  server.put("/updates/later.json", manifest("0.3.0", package));
  EXPECT_EQ(*check(with_endpoints({server.url("/updates/latest.json"), server.url("/updates/later.json")})),
            R"({"version":"0.2.45","notes":"n"})");
}

// The installer runs detached: its own session, /dev/null for its streams, no descriptor of the
// client, and it is still there after the client ended with 0. The package is reached through
// an https redirect.
TEST_F(UpdaterTest, GoodPackageInstallerOutlivesTheClient) {
  const fs::path probe = profile.root() / "client-only-descriptor";
  test::write_file(probe, "x");
  test_support::ScopedEnv probe_env{"TW_PROBE", probe.string()};
  server.redirect("/r/good", server.url("/pkg/good"));
  server.put("/updates/latest.json",
             manifest("0.2.45",
                      {{"url", server.url("/r/good")},
                       {"signature",
                        publish("good", kInstaller, key, "release of 2025-06-01\tversion:0.2.45 linux")}},
                      "n"));

  const auto client = install(settings());
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
  EXPECT_EQ(client.out, "");
  installers.wait();
  ASSERT_TRUE(fs::exists(marker));
  const std::string seen = read_file(marker);
  EXPECT_EQ(value_of(seen, "parent_alive"), "no") << seen;
  EXPECT_EQ(value_of(seen, "sid"), value_of(seen, "pid")) << seen;
  EXPECT_EQ(value_of(seen, "stdin"), "/dev/null");
  EXPECT_EQ(value_of(seen, "stdout"), "/dev/null");
  EXPECT_EQ(value_of(seen, "args"), "0");
  EXPECT_EQ(seen.find(probe.string()), std::string::npos) << seen;

  // What ran is the verified copy in the user's private folder.
  struct stat st {};
  ASSERT_EQ(::stat(packages.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_TRUE(packages_left());
  EXPECT_EQ(read_file(fs::directory_iterator(packages)->path()), kInstaller);
}

TEST_F(UpdaterTest, FailedInstallRunsNothingAndLeavesNothing) {
  const std::string good_sig = publish("good", kInstaller, key);
  std::string tampered = kInstaller;
  tampered.insert(tampered.find("\nparent"), "\necho tampered");
  server.put("/pkg/tampered", tampered);
  const std::string other_sig = publish("foreign", kInstaller, other);
  const std::string sig_text =
      test::minisign_sign(key, profile.root() / "signed-good", false, "version:0.2.45");
  const std::string truncated_sig = test::base64(sig_text.substr(0, sig_text.find("trusted comment:")));
  // Still naming the offered version, but no longer the comment the key signed.
  std::string bad_comment = sig_text;
  bad_comment.insert(bad_comment.find("\ntrusted comment: ") + 18, "x ");
  // Properly signed, but as an older release, or with minisign's default comment and no version.
  const std::string old_sig = publish("old", kInstaller, key, "version:0.2.40");
  const std::string unversioned_sig = publish("unversioned", kInstaller, key, "");
  // Verified, but the system cannot start them.
  const std::string no_interpreter_sig = publish("no-interpreter", "#!/nonexistent/sh\necho ran\n", key);
  const std::string no_format_sig = publish("no-format", "echo not a program\n", key);
  const std::string huge_sig = publish("huge", std::string(kMaxPackage + 1, 'h'), key);
  // The plain server answers the redirect target with a package that would verify.
  server.redirect("/r/plain", server.plain_url("/pkg/good"));
  server.stall("/pkg/stalled");

  const auto pkg = [&](const std::string& url, const std::string& sig) {
    return json{{"url", url}, {"signature", sig}};
  };
  const struct {
    const char* name;
    std::string manifest;
    std::string endpoint;
    const char* error;
    bool prefix;
    // Long enough for every exchange on a loaded machine, but for the one meant to run out.
    long download_timeout_ms = 30000;
  } cases[] = {
      {"same version", manifest("0.2.44", pkg(server.url("/pkg/good"), good_sig)), "",
       "aucune mise à jour disponible", false},
      {"older version", manifest("0.2.40", pkg(server.url("/pkg/good"), good_sig)), "",
       "aucune mise à jour disponible", false},
      {"unreachable server", "", "https://127.0.0.1:1/updates/latest.json",
       "recherche de mise à jour : ", true},
      {"no package for this platform", json({{"version", "0.2.45"}, {"platforms", json::object()}}).dump(),
       "", "recherche de mise à jour : le manifeste n'offre aucun paquet pour linux-x86_64", false},
      {"tampered package", manifest("0.2.45", pkg(server.url("/pkg/tampered"), good_sig)), "",
       "vérification de la mise à jour : signature invalide", false},
      {"signed by another key", manifest("0.2.45", pkg(server.url("/pkg/foreign"), other_sig)), "",
       "vérification de la mise à jour : signature faite par une autre clé", false},
      {"truncated signature", manifest("0.2.45", pkg(server.url("/pkg/good"), truncated_sig)), "",
       "vérification de la mise à jour : signature : fichier incomplet", false},
      {"signature not base64", manifest("0.2.45", pkg(server.url("/pkg/good"), "RUQ=garbage")), "",
       "vérification de la mise à jour : signature : base64 invalide", false},
      {"older release offered as newer", manifest("0.2.45", pkg(server.url("/pkg/old"), old_sig)), "",
       "vérification de la mise à jour : la signature ne désigne pas la version 0.2.45", false},
      {"signed without a version", manifest("0.2.45", pkg(server.url("/pkg/unversioned"), unversioned_sig)),
       "", "vérification de la mise à jour : la signature ne désigne pas la version 0.2.45", false},
      {"signed as another spelling of the version",
       manifest("0.2.45+linux", pkg(server.url("/pkg/good"), good_sig)), "",
       "vérification de la mise à jour : la signature ne désigne pas la version 0.2.45+linux", false},
      {"installer's interpreter missing",
       manifest("0.2.45", pkg(server.url("/pkg/no-interpreter"), no_interpreter_sig)), "",
       "lancement de l'installateur : No such file or directory", false},
      {"installer of no known format", manifest("0.2.45", pkg(server.url("/pkg/no-format"), no_format_sig)),
       "", "lancement de l'installateur : Exec format error", false},
      {"trusted comment changed", manifest("0.2.45", pkg(server.url("/pkg/good"), test::base64(bad_comment))),
       "", "vérification de la mise à jour : commentaire de confiance non signé par la clé", false},
      {"oversized package", manifest("0.2.45", pkg(server.url("/pkg/huge"), huge_sig)), "",
       "téléchargement de la mise à jour : paquet de plus de 1048576 octets", false},
      {"redirect to http", manifest("0.2.45", pkg(server.url("/r/plain"), good_sig)), "",
       "téléchargement de la mise à jour : ", true},
      {"http package address", manifest("0.2.45", pkg(server.plain_url("/pkg/good"), good_sig)), "",
       "téléchargement de la mise à jour : adresse du paquet non https", false},
      {"package missing", manifest("0.2.45", pkg(server.url("/pkg/none"), good_sig)), "",
       "téléchargement de la mise à jour : réponse HTTP 404", false},
      {"download stalls past its time-out", manifest("0.2.45", pkg(server.url("/pkg/stalled"), good_sig)), "",
       "téléchargement de la mise à jour : Operation timed out after ", true, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("/updates/latest.json", c.manifest);
    const auto client = install(settings(c.endpoint), c.download_timeout_ms);
    EXPECT_EQ(client.exit_code, 1) << client.out << client.err;
    if (c.prefix) {
      EXPECT_TRUE(client.out.starts_with(c.error)) << client.out;
      EXPECT_GT(client.out.size(), std::string(c.error).size());
    } else {
      EXPECT_EQ(client.out, c.error);
    }
    installers.wait();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(packages_left());
  }
}

// A package download that stops sending ends after the stall bound, long before its time-out.
TEST_F(UpdaterTest, StalledDownloadEndsAtTheStallBound) {
  server.stall("/pkg/stalled");
  server.put("/updates/latest.json", manifest("0.2.45", {{"url", server.url("/pkg/stalled")},
                                                         {"signature", publish("good", kInstaller, key)}}));
  const auto client = install(settings(), 120000, 1);
  EXPECT_EQ(client.exit_code, 1) << client.out << client.err;
  EXPECT_EQ(client.out, "téléchargement de la mise à jour : aucun octet reçu pendant 1 s");
  EXPECT_FALSE(server.stall_ran_out());
  EXPECT_FALSE(packages_left());
}

// A package the disk cannot take: the client names the write's own cause, not whatever the
// download's clean-up left in errno, and leaves no part of the package behind. The client runs
// with a file size limit below the package's and the limit's signal ignored, so the write fails
// with EFBIG.
TEST_F(UpdaterTest, FailedPackageWriteNamesItsCause) {
  const std::string large(256 * 1024, '#');
  server.put("/updates/latest.json", manifest("0.2.45", {{"url", server.url("/pkg/large")},
                                                         {"signature", publish("large", large, key)}}));
  const auto client = install(settings(), 10000, 30,
                              {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=65536 -- \"$@\"", "sh"});
  EXPECT_EQ(client.exit_code, 1) << client.out << client.err;
  EXPECT_EQ(client.out, "téléchargement de la mise à jour : écriture du fichier : File too large");
  installers.wait();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(packages_left());
}

// Another real user owns the folder above the package folder (the cache lies in a shared folder
// where that user made the product's folder first). While the client installs, again and again,
// that user swaps the client's package folder with a folder of their own, and puts their program
// in place of any package file that lands there once the client has read it. Each install either
// runs the genuine installer or is refused because the folder it found is not the user's; the
// other user's program never runs.
TEST_F(UpdaterTest, UserSwappingThePackageFolderNeverGetsTheirProgramRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a real second user";
  test_support::ScopedUser other_user("swap");
  ASSERT_TRUE(other_user.ok());
  test_support::TempDir shared("tw-shared");
  fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path cache_dir = shared.path() / "cache";
  const fs::path above = cache_dir / "Tarnwick";
  fs::create_directories(above);
  for (const auto& dir : {cache_dir, above}) {
    ASSERT_EQ(::chown(dir.c_str(), other_user.uid(), other_user.gid()), 0);
  }
  const fs::path ran = shared.path() / "other-program-ran";
  const fs::path program = shared.path() / "other-program";
  test::write_file(program, "#!/bin/sh\necho ran >" + ran.string() + "\n");
  fs::permissions(program, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  test_support::ScopedEnv cache_env{"XDG_CACHE_HOME", cache_dir.string()};  // for the client started below
  server.put("/updates/latest.json", manifest("0.2.45", {{"url", server.url("/pkg/good")},
                                                         {"signature", publish("good", kInstaller, key)}}));

  SwapAttacker attacker(other_user, above, program);
  ASSERT_TRUE(attacker.started());
  ASSERT_TRUE(
      test_support::eventually([&] { return fs::exists(above / "decoy"); }, std::chrono::seconds(10)));
  int installed = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    const auto client = install(settings());
    if (client.exit_code == 0) {
      ++installed;
    } else {
      EXPECT_EQ(
          client.out,
          "téléchargement de la mise à jour : dossier des mises à jour : appartient à un autre utilisateur");
    }
  }
  attacker.stop();
  installers.wait();
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_GT(installed, 0);
}

// What lies in the package folder is run, so only a folder of the user's own is used.
TEST_F(UpdaterTest, PackageFolderBelongsToTheUserAlone) {
  fs::create_directories(packages);
  fs::permissions(packages, fs::perms::all);
  const auto cache_home = profile.places().cache_home;
  auto dir = updater::open_package_dir(cache_home, "Tarnwick");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(fs::status(packages).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove(packages);
  const fs::path shared = profile.root() / "shared";
  fs::create_directories(shared);
  fs::create_directory_symlink(shared, packages);
  EXPECT_EQ(updater::open_package_dir(cache_home, "Tarnwick").error(),
            "dossier des mises à jour : n'est pas un dossier");

  // Nor through a link in place of the folder above it.
  fs::remove(packages);
  fs::remove(packages.parent_path());
  fs::create_directories(shared / "updates");
  fs::create_directory_symlink(shared, packages.parent_path());
  EXPECT_EQ(updater::open_package_dir(cache_home, "Tarnwick").error(),
            "dossier des mises à jour : n'est pas un dossier");
  fs::remove(packages.parent_path());

  if (::geteuid() == 0) {
    fs::create_directories(packages);
    ASSERT_EQ(::chown(packages.c_str(), 65534, 65534), 0);
    EXPECT_EQ(updater::open_package_dir(cache_home, "Tarnwick").error(),
              "dossier des mises à jour : appartient à un autre utilisateur");
  }

  EXPECT_EQ(updater::open_package_dir(std::nullopt, "Tarnwick").error(),
            "dossier des mises à jour : dossier de cache introuvable");
}

}  // namespace
