// The tool runner against small fake tools put in a private system folder.
#include "service/tunnel/tool_runner.hpp"
#include "tests/support/places.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace tarnwick::tunnel {
namespace {

using test_support::read_file;

// Splits the NUL-terminated records that the fakes write with printf '%s\0'.
std::vector<std::string> records(const fs::path& p) {
  std::vector<std::string> out;
  std::string all = read_file(p);
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The fake tools' folders belong to the whole program; each test empties them. The runner finds
// its tools through the places each test hands it, and starts them with the places' environment,
// never the process's: a worker that the runner abandons at its time limit reads nothing a later
// test changes. The log netsh writes to is handed in too, under the same folder.
const fs::path& scratch_root() {
  static const test_support::TempDir folder{"tw-command"};
  return folder.path();
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    fs::create_directories(root_ / "system32");
    fs::create_directories(root_ / "path");
  }

  // A fake tool: a shell script whose body may use $REC (a file beside it named <name>.rec).
  void fake(const std::string& name, const std::string& body, const std::string& folder = "system32") {
    const fs::path file = root_ / folder / name;
    std::ofstream(file) << "#!/bin/sh\nREC='" << rec(name).string() << "'\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  fs::path rec(const std::string& name) const { return root_ / (name + ".rec"); }
  std::string log() const { return test_support::read_service_log(root_ / "programdata"); }

  const fs::path root_ = scratch_root();
  const service_log::Log log_ = test_support::service_log_under(root_ / "programdata");
  // The fakes' system folder first, then their search-path folder before this program's own.
  const platform::Places places_ = [this] {
    auto places = test_support::places_with_system32(root_ / "system32");
    places.search_path.insert(places.search_path.begin(), root_ / "path");
    return places;
  }();
};

TEST_F(CommandTest, PassesArgumentsAsTheyAreAndCapturesBothStreams) {
  fake("tool",
       "printf '%s\\0' \"$@\" > \"$REC\"\nprintf 'out'\nprintf 'err' >&2\n"
       "if read line; then echo stdin-had-data >&2; fi\nexit 3");
  const std::vector<std::string> args = {"name=\"Tarnwick\"", "two words", "", "$(id)", "*", "é"};
  auto run = run_command(places_, "tool", args);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 3u);
  EXPECT_EQ(run->stdout_bytes, "out");
  EXPECT_EQ(run->stderr_bytes, "err") << "standard input must be empty";
  EXPECT_EQ(records(rec("tool")), args);
}

TEST_F(CommandTest, DrainsLargeOutputOnBothPipes) {
  // More than a pipe holds on each stream at once: a runner reading one pipe after the other
  // would deadlock here.
  fake("noisy",
       "head -c 1048576 /dev/zero | tr '\\0' a\nhead -c 1048576 /dev/zero | tr '\\0' b >&2\n"
       "head -c 1048576 /dev/zero | tr '\\0' c");
  auto run = run_command(places_, "noisy", {});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->stdout_bytes, std::string(1048576, 'a') + std::string(1048576, 'c'));
  EXPECT_EQ(run->stderr_bytes, std::string(1048576, 'b'));
}

TEST_F(CommandTest, ExitCodesIncludingSignals) {
  fake("ok", "exit 0");
  fake("fails", "exit 255");
  fake("killed", "kill -9 $$");
  EXPECT_EQ(run_command(places_, "ok", {})->exit_code, 0u);
  EXPECT_EQ(run_command(places_, "fails", {})->exit_code, 255u);
  EXPECT_EQ(run_command(places_, "killed", {})->exit_code, 128u + 9u);
}

TEST_F(CommandTest, SystemFolderFirstThenSearchPath) {
  fake("both", "echo system32");
  fake("both", "echo path", "path");
  fake("onlypath", "echo path", "path");
  EXPECT_EQ(decode_output(run_command(places_, "both", {})->stdout_bytes), "system32");
  EXPECT_EQ(decode_output(run_command(places_, "onlypath", {})->stdout_bytes), "path");

  // A file that is not executable is no program.
  std::ofstream(root_ / "system32" / "plain") << "#!/bin/sh\necho no\n";
  EXPECT_EQ(run_command(places_, "plain", {}).error(), "plain : No such file or directory");
}

// The service runs its tools as root: only from folders that nobody but root (or its own user)
// can write, the folders above them included, links resolved.
TEST_F(CommandTest, ToolsRunOnlyFromFoldersNobodyElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders handed to another user";
  const fs::path system32 = root_ / "system32";
  const fs::path shared = root_ / "shared";
  const fs::path link = root_ / "link";
  const uid_t someone_else = 65534;
  const auto open_to_others = [](const fs::path& folder) {
    return "tool : " + folder.string() + " est modifiable par d'autres utilisateurs";
  };
  const auto owned_by_another = [](const fs::path& folder) {
    return "tool : " + folder.string() + " appartient à un autre utilisateur";
  };
  const struct {
    const char* what;
    std::function<void()> arrange;
    fs::path system_folder;
    std::string expected;  // the tool's output, or the runner's error
  } cases[] = {
      {"root's own folder", [] {}, system32, "ran"},
      {"writable by others", [&] { fs::permissions(system32, fs::perms::all); }, system32,
       open_to_others(system32)},
      {"writable by its group",
       [&] { fs::permissions(system32, fs::perms::group_write, std::filesystem::perm_options::add); },
       system32, open_to_others(system32)},
      {"another user's", [&] { ASSERT_EQ(::chown(system32.c_str(), someone_else, 0), 0); }, system32,
       owned_by_another(system32)},
      // A clone in a user's home, which nobody else may write: the owner is what is wrong.
      {"below another user's folder open to nobody",
       [&] {
         fs::copy(system32, shared / "system32");
         ASSERT_EQ(::chown(shared.c_str(), someone_else, 0), 0);
       },
       shared / "system32", owned_by_another(shared)},
      {"another user's and writable by others",
       [&] {
         fs::permissions(system32, fs::perms::all);
         ASSERT_EQ(::chown(system32.c_str(), someone_else, 0), 0);
       },
       system32, owned_by_another(system32)},
      {"below a folder open to others",
       [&] {
         fs::permissions(shared, fs::perms::all);
         fs::copy(system32, shared / "system32");
       },
       shared / "system32", open_to_others(shared)},
      {"below a shared folder with the sticky bit",
       [&] {
         fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
         fs::copy(system32, shared / "system32");
       },
       shared / "system32", "ran"},
      {"a link to root's folder", [&] { fs::create_directory_symlink(system32, link); }, link, "ran"},
      {"a link to a folder open to others",
       [&] {
         fs::permissions(system32, fs::perms::all);
         fs::create_directory_symlink(system32, link);
       },
       link, open_to_others(system32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove(link);
    fs::permissions(system32, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::chown(system32.c_str(), 0, 0), 0);
    fs::create_directories(shared);
    fake("tool", "echo ran > \"$REC\"; echo ran");
    fs::remove(rec("tool"));
    c.arrange();
    auto places = places_;
    places.system32 = c.system_folder;
    const auto run = run_command(places, "tool", {});
    EXPECT_EQ(run ? decode_output(run->stdout_bytes) : run.error(), c.expected);
    EXPECT_EQ(fs::exists(rec("tool")), c.expected == "ran");
  }

  // A folder of the search path that others can write is passed over, not refused.
  fs::permissions(system32, fs::perms::owner_all);
  fs::remove(system32 / "tool");
  fake("tool", "echo ran", "path");
  fs::permissions(root_ / "path", fs::perms::all);
  EXPECT_EQ(run_command(places_, "tool", {}).error(), "tool : No such file or directory");
  fs::permissions(root_ / "path", fs::perms::others_write | fs::perms::group_write,
                  std::filesystem::perm_options::remove);
  EXPECT_EQ(decode_output(run_command(places_, "tool", {})->stdout_bytes), "ran");
}

TEST_F(CommandTest, MissingToolIsTheSystemText) {
  EXPECT_EQ(run_command(places_, "no-such-tool-here", {}).error(),
            "no-such-tool-here : No such file or directory");
  // netsh passes the runner's error on unchanged, after logging the command.
  EXPECT_EQ(netsh(places_, log_, {"interface", "ip", "set", "dns", "name=\"Tarnwick\"", "dhcp"}).error(),
            "netsh : No such file or directory");
  EXPECT_NE(log().find("] netsh interface ip set dns name=\"Tarnwick\" dhcp\n"), std::string::npos) << log();
}

TEST_F(CommandTest, TimeOutAbandonsTheChildWhichRunsOn) {
  // Each run marks its start, waits until the test releases it (at most about 30 s), then marks
  // its end. A runner that waited for its child would only return after an "ended" line.
  const fs::path release = root_ / "release";
  fake("hang", "echo started >> \"$REC\"\ni=0\nwhile [ ! -e '" + release.string() +
                   "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho ended >> \"$REC\"");
  const auto limit = std::chrono::milliseconds(300);
  EXPECT_EQ(detail::run_command_within(places_, "hang", {}, limit).error(), "hang : délai dépassé");
  // A second call while the first child still runs starts a child of its own.
  EXPECT_EQ(detail::run_command_within(places_, "hang", {}, limit).error(), "hang : délai dépassé");
  // Each child marks its start in its own time, on a loaded machine after its runner gave up on it.
  EXPECT_TRUE(test_support::eventually([&] { return read_file(rec("hang")).size() >= 16; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_EQ(read_file(rec("hang")), "started\nstarted\n");

  // Neither child was killed: both end on their own once released.
  std::ofstream(release).flush();
  EXPECT_TRUE(test_support::eventually([&] { return read_file(rec("hang")).size() >= 28; },
                                       std::chrono::seconds(10), std::chrono::milliseconds(50)));
  EXPECT_EQ(read_file(rec("hang")), "started\nstarted\nended\nended\n");
}

TEST_F(CommandTest, NetshLogsFirstAndReportsFailures) {
  fake("netsh",
       "printf '%s\\0' \"$@\" >> \"$REC\"\n"
       "case \"$1\" in\n"
       "  ok) exit 0 ;;\n"
       "  stdout) printf 'Element not found.\\r\\n\\r\\n'; exit 1 ;;\n"
       "  both) printf ' The object already exists.\\n'; printf 'oops\\n' >&2; exit 1 ;;\n"
       "esac");
  EXPECT_TRUE(netsh(places_, log_, {"ok", "interface=\"Tarnwick\""}).has_value());
  EXPECT_EQ(netsh(places_, log_, {"stdout", "0.0.0.0/1", "interface=\"Tarnwick\""}).error(),
            "netsh stdout 0.0.0.0/1 interface=\"Tarnwick\" :  Element not found.");
  EXPECT_EQ(netsh(places_, log_, {"both"}).error(), "netsh both : oops The object already exists.");
  EXPECT_EQ(records(rec("netsh")), (std::vector<std::string>{"ok", "interface=\"Tarnwick\"", "stdout",
                                                             "0.0.0.0/1", "interface=\"Tarnwick\"", "both"}));
  const std::string text = log();
  const auto first = text.find("] netsh ok interface=\"Tarnwick\"\n");
  const auto second = text.find("] netsh stdout 0.0.0.0/1 interface=\"Tarnwick\"\n");
  const auto third = text.find("] netsh both\n");
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(CommandTest, DefaultRouteInterface) {
  const std::string script =
      "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object "
      "-First 1).InterfaceAlias";
  const struct {
    const char* body;
    std::optional<std::string> alias;
  } cases[] = {
      {"printf '  Ethernet 2 \\r\\n'", "Ethernet 2"},
      {"printf ' \\r\\n\\t\\n'", std::nullopt},
      {"printf 'eth0'; exit 1", std::nullopt},
      {"printf '\\377eth\\n'",
       "\xEF\xBF\xBD"
       "eth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(rec("powershell"));
    fake("powershell", std::string("printf '%s\\0' \"$@\" > \"$REC\"\n") + c.body);
    EXPECT_EQ(default_route_interface(places_), c.alias);
    EXPECT_EQ(records(rec("powershell")),
              (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command", script}));
  }
  fs::remove(root_ / "system32" / "powershell");
  EXPECT_EQ(default_route_interface(places_), std::nullopt);
}

TEST_F(CommandTest, RoutePresent) {
  fake("powershell",
       "printf '%s\\0' \"$@\" > \"$REC\"\ncase \"$5\" in *\"'0.0.0.0/1'\"*) exit 0 ;; esac\nexit 1");
  EXPECT_TRUE(route_present(places_, "0.0.0.0/1").has_value());
  EXPECT_EQ(records(rec("powershell")).back(),
            "if (Get-NetRoute -DestinationPrefix '0.0.0.0/1' -InterfaceAlias 'Tarnwick' "
            "-ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }");
  EXPECT_EQ(route_present(places_, "128.0.0.0/1").error(), "route 128.0.0.0/1 absente après configuration");
  fs::remove(root_ / "system32" / "powershell");
  EXPECT_EQ(route_present(places_, "0.0.0.0/1").error(),
            "vérification route : powershell : No such file or directory");
}

TEST(DecodeOutput, LenientUtf8ThenTrimmed) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  plain\r\n", "plain"},
      {"\xE3\x80\x80wide space\xC2\xA0", "wide space"},
      {"caf\xC3\xA9", "café"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                            // cut short: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {" \xFF ", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_output(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::tunnel
