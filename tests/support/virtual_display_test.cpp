// The window tests' X server stays theirs beside any other: a client in another network namespace
// (which cannot reach the server's abstract socket, as the tests' own clients cannot) reaches the
// display's server even after another server has taken over the display's socket file in
// /tmp/.X11-unix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/build_folder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path socket_folder = "/tmp/.X11-unix";

// The first line of `file` once it is complete, within a liveness bound a loaded machine keeps.
std::string first_line_of(const fs::path& file) {
  std::string line;
  eventually(
      [&] {
        const std::string text = read_file(file);
        if (text.find('\n') == std::string::npos) return false;
        line = text.substr(0, text.find('\n'));
        return true;
      },
      60s);
  return line;
}

// Reads a pipe to its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

TEST(VirtualDisplay, ItsClientsReachItsServerAfterAnotherServerTookOverTheSharedSocketFile) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root, as the window tests do, and to take over socket files";
  const fs::path script = support_script("virtual-display");
  // The shared folder as an X server makes it, should none have run yet.
  if (fs::create_directory(socket_folder))
    fs::permissions(socket_folder, fs::perms::all | fs::perms::sticky_bit);

  const TempDir dir("tw-display");

  // The stranger: an X server of another cookie and another screen size, whose socket file lies
  // in a folder of the test's, where no server of the machine's can replace it in turn.
  const fs::path stranger_cookie = dir.path() / "stranger-cookie";
  ASSERT_EQ(run({"xauth", "-q", "-f", stranger_cookie.string(), "add", ":0", ".",
                 "0123456789abcdef0123456789abcdef"})
                .exit_code,
            0);
  const fs::path stranger_folder = dir.path() / "stranger-sockets";
  fs::create_directory(stranger_folder);
  Child stranger(
      spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind '" + stranger_folder.string() + "' " + socket_folder.string() +
                 " && exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset -auth '" +
                 stranger_cookie.string() + "' 3>'" + (dir.path() / "stranger-number").string() + "'"}));
  const std::string stranger_number = first_line_of(dir.path() / "stranger-number");
  ASSERT_FALSE(stranger_number.empty()) << "the stranger's Xvfb did not start";
  const fs::path stranger_socket = stranger_folder / ("X" + stranger_number);

  // The display's command tells its number, waits for the take-over, then connects from a network
  // namespace of its own. It is ended by letting it go on: killed, it would leave its server behind.
  const fs::path taken_over = dir.path() / "taken-over";
  const std::string command = "echo \"${DISPLAY#:}\" >'" + (dir.path() / "number").string() +
                              "'; while [ ! -e '" + taken_over.string() +
                              "' ]; do sleep 0.05; done; exec unshare --net xdpyinfo 2>&1";
  int output = -1;
  Child display(spawn({script.string(), "sh", "-c", command}, -1, &output),
                [&](pid_t) { std::ofstream{taken_over}; });
  ASSERT_TRUE(display.started());
  const std::string number = first_line_of(dir.path() / "number");
  ASSERT_FALSE(number.empty()) << "virtual-display did not start its command";

  // What another server does to the display's file: replaces it with a socket of its own.
  const fs::path display_socket = socket_folder / ("X" + number);
  const fs::path link = socket_folder / (".tw-display-" + std::to_string(::getpid()));
  ASSERT_EQ(::link(stranger_socket.c_str(), link.c_str()), 0);
  ASSERT_EQ(::rename(link.c_str(), display_socket.c_str()), 0);
  std::ofstream{taken_over};

  const std::string said = read_all(output);
  const auto ended = display.wait();
  ASSERT_TRUE(ended);
  const int status = *ended;
  // The take-over's file goes, unless the display's server already removed it as its own.
  struct stat left {};
  struct stat planted {};
  if (::stat(display_socket.c_str(), &left) == 0 && ::stat(stranger_socket.c_str(), &planted) == 0 &&
      left.st_ino == planted.st_ino) {
    ::unlink(display_socket.c_str());
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("1280x1024 pixels"), std::string::npos) << said;
}

// Any user can open /tmp and hold a lock on it for as long as they like: the displays never wait
// for one.
TEST(VirtualDisplay, StartsInItsUsualTimeWhileAnotherUserHoldsALockOnTmp) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root, as the window tests do, and to act as another user";
  const fs::path script = support_script("virtual-display");
  // The lock stays with the one process the holder ends, as long as this test would wait at most.
  constexpr auto kHeld = 90s;
  Child holder(spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                      "exec 9</tmp && flock 9 && exec sleep " + std::to_string(kHeld.count())}));
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(eventually(
      [] {
        return run({"flock", "-n", "/tmp", "true"}).exit_code == 1;
      },
      30s, 20ms))
      << "the other user's lock was not taken";

  const auto start = std::chrono::steady_clock::now();
  const auto shown = run({script.string(), "sh", "-c", "xdpyinfo >/dev/null && echo up"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "up\n");
  // Its usual second or two, within a liveness bound a loaded machine keeps, far below the hold.
  EXPECT_LT(took, kHeld / 2);
}

}  // namespace
}  // namespace tarnwick::test_support
