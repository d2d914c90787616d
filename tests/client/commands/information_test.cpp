/*
 * Tests the information commands: app_info's fixed identity, the client log written by log_app and
 * log_app_at, open_url through the desktop's default browser, and app_quit through the dispatcher.
 * log_app_at takes the time as an argument so stamped lines can be compared exactly, while log_app
 * reads the system clock. open_url runs inside a separate probe program, so a hang is bounded and
 * killed. The desktop that probe sees is built from scratch folders named by XDG variables, with a
 * recorder program as the only browser.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/commands/dispatcher.hpp"
#include "client/commands/information.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
namespace cmd = tarnwick::commands;
namespace ts = tarnwick::test_support;
using namespace std::chrono_literals;
using tarnwick::test::answer_of;
using tarnwick::test::read_file;
using tarnwick::test::rejected;
using tarnwick::test::resolved;

namespace {

// A time point that many seconds after the epoch; a negative count lies before 1970.
std::chrono::system_clock::time_point at(long long seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(AppInfo, IsTheProductNameVersionAndServer) {
  EXPECT_EQ(answer_of(cmd::app_info()),
            resolved(R"x({"name":"Tarnwick","version":"0.2.44","server":"Canada (ca1)"})x"));
}

class AppLog : public ::testing::Test {
 protected:
  fs::path file() const { return profile.tarnwick_dir() / "app.log"; }
  tarnwick::test::Profile profile;
};

TEST_F(AppLog, AppendsOneStampedLinePerCall) {
  // Stamps are whole seconds since the epoch: 999 ms past 7 s still shows as 7, a time before 1970
  // shows as 0, and an embedded newline is written as is.
  EXPECT_EQ(answer_of(cmd::log_app_at(profile.places(), "M", at(42))), resolved("null"));
  cmd::log_app_at(profile.places(), "", at(1700000000));
  cmd::log_app_at(profile.places(), "avant 1970", at(-5));
  cmd::log_app_at(profile.places(), "deux\nlignes é", at(7) + std::chrono::milliseconds(999));
  EXPECT_EQ(read_file(file()), "[42s] M\n[1700000000s] \n[0s] avant 1970\n[7s] deux\nlignes é\n");
  // The real clock gives the current second.
  const auto before = std::chrono::system_clock::now();
  cmd::log_app(profile.places(), "now");
  const std::string text = read_file(file());
  // The last '[' opens the newest line's stamp; stoll stops at the 's' that follows the digits.
  const auto open = text.rfind('[');
  const long long stamp = std::stoll(text.substr(open + 1));
  // The stamp can be no earlier than the whole second taken before the call.
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(text.substr(text.find("s] now", open)), "s] now\n");
}

// A message past the bound is cut, never inside a character; what fits is kept whole.
TEST_F(AppLog, ALineTakesAtMostTheBoundOfTheMessage) {
  const std::size_t bound = cmd::kMaxLogMessage;
  const struct {
    const char* name;
    std::string msg, kept;
  } cases[] = {
      {"exactly the bound", std::string(bound, 'a'), std::string(bound, 'a')},
      {"one byte more", std::string(bound + 1, 'a'), std::string(bound, 'a')},
      {"a two-byte letter across the cut", std::string(bound - 1, 'a') + "é", std::string(bound - 1, 'a')},
      {"a four-byte character across the cut",
       std::string(bound - 2, 'a') + "\xF0\x9F\x98\x80"
                                     "b",
       std::string(bound - 2, 'a')},
      {"a letter ending at the cut", std::string(bound - 2, 'a') + "é!", std::string(bound - 2, 'a') + "é"},
      {"16 MiB", std::string(16 << 20, 'm'), std::string(bound, 'm')},
  };
  for (const auto& c : cases) {
    // Each case starts from no file, so only its own line is read.
    fs::remove(file());
    EXPECT_EQ(answer_of(cmd::log_app_at(profile.places(), c.msg, at(9))), resolved("null")) << c.name;
    EXPECT_EQ(read_file(file()), "[9s] " + c.kept + "\n") << c.name;
  }
}

// The client's log rotates as the service log does: above 2 MiB it becomes app.log.old, replacing
// the copy kept before, and the new app.log starts with the line.
TEST_F(AppLog, RotatesAboveTwoMebibytes) {
  const fs::path old = profile.tarnwick_dir() / "app.log.old";
  cmd::log_app_at(profile.places(), "first", at(1));
  // Pads the log to exactly 2'097'152 bytes, the size at which rotation does not yet happen.
  fs::resize_file(file(), 2'097'152);
  cmd::log_app_at(profile.places(), "kept", at(2));
  EXPECT_FALSE(fs::exists(old)) << "exactly 2 MiB is not rotated";
  // 2 MiB plus the 10 bytes of "[2s] kept\n" were appended without rotating.
  ASSERT_EQ(fs::file_size(file()), 2'097'152u + std::string("[2s] kept\n").size());

  // An older rotated copy must be replaced, not kept alongside.
  tarnwick::test::write_file(old, "previous rotation");
  cmd::log_app_at(profile.places(), "after", at(3));
  // The rotated file holds the whole previous log, and the new log holds only the new line.
  EXPECT_EQ(fs::file_size(old), 2'097'152u + std::string("[2s] kept\n").size());
  EXPECT_EQ(read_file(file()), "[3s] after\n");
}

TEST_F(AppLog, NeverFailsAndWithoutAppdataCreatesNothing) {
  // Without APPDATA the line is dropped, the answer is still null, and no folder is created.
  auto places = profile.places();
  places.appdata.reset();
  EXPECT_EQ(answer_of(cmd::log_app(places, "lost")), resolved("null"));
  EXPECT_FALSE(fs::exists(profile.root() / "appdata"));
  // A folder that cannot be made: the line is lost, the answer is still null.
  tarnwick::test::write_file(profile.root() / "blocker", "x");
  places.appdata = profile.root() / "blocker";
  EXPECT_EQ(answer_of(cmd::log_app(places, "lost")), resolved("null"));
  // The blocking file is left as it was.
  EXPECT_EQ(read_file(profile.root() / "blocker"), "x");
}

// The desktop of a user whose default browser for http and https is the recorder, and nothing
// else installed: GIO finds it through XDG_DATA_HOME and mimeapps.list, with no session bus.
class OpenUrl : public ::testing::Test {
 protected:
  // Every variable is a ScopedEnv, restored after the test. The system data and config dirs point
  // at an empty folder, so no installed application can be chosen, and the session bus and display
  // are unset so no desktop session takes part.
  OpenUrl()
      : data(scratch.path() / "data"),
        config(scratch.path() / "config"),
        empty(scratch.path() / "empty"),
        record(scratch.path() / "opened.txt"),
        env_data("XDG_DATA_HOME", data.string()),
        env_config("XDG_CONFIG_HOME", config.string()),
        env_data_dirs("XDG_DATA_DIRS", empty.string()),
        env_config_dirs("XDG_CONFIG_DIRS", empty.string()),
        env_home("HOME", scratch.path().string()),
        env_runtime("XDG_RUNTIME_DIR", (scratch.path() / "run").string()) {
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(empty);
    fs::create_directories(scratch.path() / "run");
    // The runtime folder is made owner-only, the access a runtime directory is expected to have.
    fs::permissions(scratch.path() / "run", fs::perms::owner_all);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  void install_recorder() {
    const std::string recorder = (ts::build_bin() / "commands_url_recorder").string();
    // The recorder receives the record file first, then the address as %u; mimeapps.list makes it
    // the default for both schemes.
    std::ofstream(data / "applications" / "tw-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
        << "Exec=" << recorder << " " << record.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=tw-recorder.desktop\n"
        << "x-scheme-handler/https=tw-recorder.desktop\n";
  }

  // The probe's answer; it must end by itself within the bound.
  std::string open(const std::string& url) {
    int out = -1;
    const std::string probe = (ts::build_bin() / "commands_open_url_probe").string();
    // The probe's standard output comes back through the pipe in `out`.
    ts::Child probing(ts::spawn({probe, url}, -1, &out));
    EXPECT_TRUE(probing.started());
    const bool ended = probing.wait_for(20s).has_value();
    // Stopped in every case, so a hung probe is killed before its output is read to end of file.
    probing.stop();
    EXPECT_TRUE(ended) << "open_url hung on " << url;
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(out);
    return text;
  }

  // What the recorder was started with, once it has written it.
  std::string opened() {
    // The recorder is started apart from the probe, so its file may appear later; removing it lets
    // the next address start clean.
    ts::eventually([&] { return fs::exists(record); }, 60s);
    const std::string text = read_file(record);
    fs::remove(record);
    return text;
  }

  ts::TempDir scratch{"tw-open-url"};
  fs::path data, config, empty, record;
  ts::ScopedEnv env_data, env_config, env_data_dirs, env_config_dirs, env_home, env_runtime;
};

TEST_F(OpenUrl, HandsTheWholeAddressToTheDefaultBrowserAsOneArgument) {
  install_recorder();
  const char* const urls[] = {
      "https://tarnwick.com/checkout.php?plan=yearly&promo=A|B^C&x=a b",
      "HTTP://example.org",
      "https://user@host:8443/p#frag",
  };
  for (const char* url : urls) {
    EXPECT_EQ(open(url), "resolved null") << url;
    // "1" is the recorder's count of arguments, so spaces and the |, ^ and & characters did not
    // split the address.
    EXPECT_EQ(opened(), std::string("1\n") + url + "\n") << url;
  }
}

TEST_F(OpenUrl, RefusesEverythingButAbsoluteWebAddresses) {
  install_recorder();
  const std::string refused =
      "rejected ouverture navigateur : adresse refusée, seule une adresse http ou https absolue est ouverte";
  // Relative, scheme-relative, hostless, non-web and space-prefixed addresses are all refused
  // before any program runs.
  for (const char* url : {"file:///etc/passwd", "/checkout.php?plan=x", "checkout.php", "//tarnwick.com/x",
                          "pas une adresse", "", "https:", "https://", "https:///chemin",
                          "javascript:alert(1)", "ftp://example.org/", " https://example.org"}) {
    EXPECT_EQ(open(url), refused) << url;
  }
  EXPECT_FALSE(fs::exists(record)) << "nothing was started";
}

TEST_F(OpenUrl, WithoutABrowserItFailsAtOnce) {
  // No recorder is installed, so no handler exists for https.
  const std::string answer = open("https://example.org/");
  EXPECT_EQ(answer.rfind("rejected ouverture navigateur : ", 0), 0u) << answer;
  EXPECT_GT(answer.size(), std::string("rejected ouverture navigateur : ").size()) << "the cause is given";
}

TEST(Quit, AsksTheFrameworkToExitWithCodeZero) {
  tarnwick::test::TestApp app;
  std::vector<int> codes;
  // request_exit is replaced so the exit codes asked for are recorded instead of ending the test
  // process.
  app.app.core().request_exit = [&](int code) { codes.push_back(code); };
  auto made = app.invoke(cmd::invoke_handler, "app_quit");
  EXPECT_TRUE(made.answered()) << "inline: answered before the dispatcher returned";
  EXPECT_EQ(made.wait(), resolved("null"));
  // Exactly one exit, with code 0, was requested.
  EXPECT_EQ(codes, std::vector<int>{0});
}

}  // namespace
