/*
 * Tests the line log writer in a scratch folder. It makes the log's folder and writes each message
 * as one stamped line. Before writing, it moves a log above 2 MiB aside to service.log.old, and it
 * keeps appending when that move fails. A write whose folder cannot be made loses its line and
 * leaves what stands in the way untouched. stamped_line is also checked alone, with fixed clock
 * values.
 */
#include "lib/log/line_log.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
namespace line_log = tarnwick::line_log;
using tarnwick::test_support::TempDir;

namespace {

class LineLogTest : public ::testing::Test {
 protected:
  // An empty root_ means the scratch folder was not made. Every test works below it, so stop at
  // once.
  void SetUp() override { ASSERT_FALSE(root_.empty()) << "cannot make a scratch folder"; }
  // A log below `folder`, in a folder of its own that the writer makes.
  static line_log::LogPlace place_in(const fs::path& folder) {
    return {.file = folder / "Tarnwick" / "service.log", .folder_mode = 0755, .file_mode = 0644};
  }
  // write goes through the library, while log() and old() name the same paths as place_in, so
  // tests can inspect the files directly.
  void write(std::string_view message) const { line_log::write(place_in(root_), message); }
  fs::path log() const { return root_ / "Tarnwick" / "service.log"; }
  fs::path old() const { return root_ / "Tarnwick" / "service.log.old"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the log with exactly `bytes` bytes of 'x', making its folder first, to set the log's
  // size before a write.
  void fill(std::uintmax_t bytes) {
    fs::create_directories(log().parent_path());
    std::ofstream(log(), std::ios::binary) << std::string(bytes, 'x');
  }
  // temp_ is declared before root_, so it already exists when root_ is initialised from its path.
  // Swapping the two would read an unmade TempDir.
  TempDir temp_{"tw-log"};
  const fs::path root_ = temp_.path();
};

TEST_F(LineLogTest, CreatesFolderAndWritesLineForm) {
  // The stamp is taken before the write, and the logged stamp must fall within five seconds after
  // it. The regex's leading 1-9 rules out a zero or zero-padded stamp.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The multi-line, non-ASCII message must appear byte for byte, inner newline unescaped, with one
  // final newline added.
  write("réveil détecté — nettoyage\nsuite");
  const auto text = read(log());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex(R"(\[([1-9][0-9]*)\] réveil détecté — nettoyage\nsuite\n)")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), before + 5);
}

TEST_F(LineLogTest, RotatesOnlyAboveTwoMebibytes) {
  // Exactly 2,097,152 bytes is not above the limit, so the line is appended and no .old file
  // appears.
  fill(2'097'152);
  write("a");
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_GT(fs::file_size(log()), 2'097'152u);

  // One byte more triggers rotation. The whole old log replaces the stale .old file, and the new
  // log holds only the new line.
  fill(2'097'153);
  std::ofstream(old()) << "previous rotation";
  write("b");
  ASSERT_TRUE(fs::exists(old()));
  EXPECT_EQ(fs::file_size(old()), 2'097'153u);
  EXPECT_TRUE(std::regex_match(read(log()), std::regex(R"(\[[0-9]+\] b\n)")));
}

TEST_F(LineLogTest, KeepsAppendingWhenRotationFails) {
  fill(2'097'153);
  fs::create_directories(old() / "blocker");  // a non-empty folder can be neither removed nor replaced
  write("still here");
  // The move failed, so the folder at .old stays, and the line follows the unrotated 2,097,153
  // bytes in the same file.
  EXPECT_TRUE(fs::is_directory(old()));
  const auto text = read(log());
  EXPECT_EQ(text.substr(0, 2'097'153), std::string(2'097'153, 'x'));
  EXPECT_TRUE(std::regex_match(text.substr(2'097'153), std::regex(R"(\[[0-9]+\] still here\n)")));
}

TEST_F(LineLogTest, UnusableFolderLosesTheLineAndHarmsNothing) {
  // The log's folder lies below a plain file: it can be neither made nor opened.
  const auto blocker = root_ / "not-a-folder";
  std::ofstream(blocker) << "keep";
  // blocker is a plain file, so the folder below it cannot exist. The write must return and leave
  // the file's content as it was.
  line_log::write(place_in(blocker), "lost");
  EXPECT_EQ(read(blocker), "keep");

  // The next line, to a usable folder, is written as usual.
  write("found");
  EXPECT_TRUE(std::regex_match(read(log()), std::regex(R"(\[[0-9]+\] found\n)")));
}

// The stamp is the whole second since 1970, never below 0, with the log's unit after it.
TEST(StampedLine, WholeSecondsThenUnitThenMessage) {
  using std::chrono::system_clock;
  const struct {
    system_clock::time_point now;
    const char* unit;
    const char* message;
    const char* line;
  } cases[] = {
      {system_clock::time_point(std::chrono::seconds(42)), "", "M", "[42] M\n"},
      {system_clock::time_point(std::chrono::milliseconds(7999)), "s", "deux\nlignes", "[7s] deux\nlignes\n"},
      {system_clock::time_point(std::chrono::seconds(-5)), "", "avant 1970", "[0] avant 1970\n"},
      {system_clock::time_point(std::chrono::seconds(1700000000)), "s", "", "[1700000000s] \n"},
  };
  // 7999 ms gives 7, a time before 1970 gives 0, and the unit sits inside the brackets after the
  // number. An empty message still gets the space and the newline.
  for (const auto& c : cases) EXPECT_EQ(line_log::stamped_line(c.message, c.now, c.unit), c.line) << c.line;
}

}  // namespace
