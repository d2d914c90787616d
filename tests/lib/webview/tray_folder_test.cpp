// A notification-area icon's image lives in a folder of its own under the user's runtime folder.
// A run that ends without removing it (a crash, the restart of an update) leaves it unheld, and
// the next icon clears it away; folders that a live process holds and those of other users stay.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "lib/webview/app.hpp"
#include "tests/lib/webview/fixture.hpp"
#include "tests/support/child.hpp"

namespace tarnwick::test_gui {
namespace {

namespace fs = std::filesystem;

// The icon folders in `runtime`, by name.
std::set<std::string> icon_folders(const fs::path& runtime) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(runtime)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tarnwick-tray-")) names.insert(name);
  }
  return names;
}

webview::TrayOptions tray(std::string id) {
  webview::TrayOptions options;
  options.id = std::move(id);
  options.icon = {2, 2, std::vector<std::uint8_t>(16, 0xff)};
  options.tooltip = "Essai";
  return options;
}

// A process that holds a folder locked the way a live icon holds its own, until it is killed as
// a crash would end it.
class HoldingProcess {
 public:
  explicit HoldingProcess(const fs::path& folder) {
    fs::create_directories(folder);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between the fork and the end: the test is threaded.
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::write(ready[1], "y", 1) == 1) ::pause();
      ::_exit(1);
    }
    holder_ = test_support::Child(pid);
    ::close(ready[1]);
    char byte = 0;
    holds_ = holder_.started() && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  bool holds() const { return holds_; }
  void kill() { holder_.stop(); }

 private:
  test_support::Child holder_;
  bool holds_ = false;
};

TEST(WebviewTrayFolder, AnIconClearsAwayTheFoldersThatNoLiveProcessHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder of another user";
  const fs::path runtime = g_get_user_runtime_dir();
  // Left by runs that ended without removing them.
  for (const char* stale : {"tarnwick-tray-Ab12Cd", "tarnwick-tray-x9Yz0Q"}) {
    fs::create_directories(runtime / stale);
    std::ofstream(runtime / stale / "main_tray.png") << "image";
  }
  HoldingProcess live(runtime / "tarnwick-tray-live00");
  ASSERT_TRUE(live.holds());
  HoldingProcess crashing(runtime / "tarnwick-tray-crash0");
  ASSERT_TRUE(crashing.holds());
  fs::create_directories(runtime / "tarnwick-tray-nobody");
  ASSERT_EQ(::chown((runtime / "tarnwick-tray-nobody").c_str(), 65534, 65534), 0);
  fs::create_directories(runtime / "tarnwick-other");

  std::set<std::string> first_icon, second_icon, own;
  webview::Context context;
  context.identifier = "org.tarnwick.trayfoldertest";
  run_in_loop(webview::Builder(), std::move(context), [&](webview::App& app) {
    ASSERT_TRUE(app.create_tray(tray("un")));
    first_icon = icon_folders(runtime);
    for (const auto& name : first_icon) {
      if (fs::exists(runtime / name / "un.png")) own.insert(name);
    }
    // The process that held a folder ends; the next icon clears its folder away, and leaves the
    // first icon's alone: that one is held while the icon lives.
    crashing.kill();
    ASSERT_TRUE(app.create_tray(tray("deux")));
    second_icon = icon_folders(runtime);
    app.exit(0);
  });

  ASSERT_EQ(own.size(), 1u);
  const std::string first = *own.begin();
  EXPECT_EQ(first_icon, (std::set<std::string>{first, "tarnwick-tray-crash0", "tarnwick-tray-live00",
                                               "tarnwick-tray-nobody"}));
  ASSERT_EQ(second_icon.size(), 4u);
  EXPECT_FALSE(second_icon.contains("tarnwick-tray-crash0"));
  EXPECT_TRUE(second_icon.contains(first));
  // The icons went with the application, and their folders with them.
  EXPECT_EQ(icon_folders(runtime), (std::set<std::string>{"tarnwick-tray-live00", "tarnwick-tray-nobody"}));
  EXPECT_TRUE(fs::exists(runtime / "tarnwick-other"));
}

}  // namespace
}  // namespace tarnwick::test_gui
