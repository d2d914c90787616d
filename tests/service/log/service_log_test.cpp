#include "service/log/service_log.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
namespace service_log = tarnwick::service_log;
using tarnwick::test_support::ScopedEnv;
using tarnwick::test_support::TempDir;

namespace {

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()) << "cannot make a scratch folder"; }
  // Points the log at `folder` until the test ends; the variable then gets its earlier value back.
  void use_programdata(const fs::path& folder) {
    programdata_.reset();
    programdata_ = std::make_unique<ScopedEnv>("TARNWICK_PROGRAMDATA", folder.string());
  }
  fs::path log() const { return root_ / "Tarnwick" / "service.log"; }
  fs::path old() const { return root_ / "Tarnwick" / "service.log.old"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void fill(std::uintmax_t bytes) {
    fs::create_directories(log().parent_path());
    std::ofstream(log(), std::ios::binary) << std::string(bytes, 'x');
  }
  TempDir temp_{"tw-log"};
  const fs::path root_ = temp_.path();
  std::unique_ptr<ScopedEnv> programdata_ =
      std::make_unique<ScopedEnv>("TARNWICK_PROGRAMDATA", root_.string());
};

TEST_F(ServiceLogTest, CreatesFolderAndWritesLineForm) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  service_log::write("réveil détecté — nettoyage\nsuite");
  const auto text = read(log());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex(R"(\[([1-9][0-9]*)\] réveil détecté — nettoyage\nsuite\n)")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), before + 5);
}

TEST_F(ServiceLogTest, RotatesOnlyAboveTwoMebibytes) {
  fill(2'097'152);
  service_log::write("a");
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_GT(fs::file_size(log()), 2'097'152u);

  fill(2'097'153);
  std::ofstream(old()) << "previous rotation";
  service_log::write("b");
  ASSERT_TRUE(fs::exists(old()));
  EXPECT_EQ(fs::file_size(old()), 2'097'153u);
  EXPECT_TRUE(std::regex_match(read(log()), std::regex(R"(\[[0-9]+\] b\n)")));
}

TEST_F(ServiceLogTest, KeepsAppendingWhenRotationFails) {
  fill(2'097'153);
  fs::create_directories(old() / "blocker");  // a non-empty folder can be neither removed nor replaced
  service_log::write("still here");
  EXPECT_TRUE(fs::is_directory(old()));
  const auto text = read(log());
  EXPECT_EQ(text.substr(0, 2'097'153), std::string(2'097'153, 'x'));
  EXPECT_TRUE(std::regex_match(text.substr(2'097'153), std::regex(R"(\[[0-9]+\] still here\n)")));
}

TEST_F(ServiceLogTest, UnusableFolderLosesTheLineAndHarmsNothing) {
  // ProgramData names a plain file: the folder can be neither made nor opened below it.
  const auto blocker = root_ / "not-a-folder";
  std::ofstream(blocker) << "keep";
  use_programdata(blocker);
  service_log::write("lost");
  EXPECT_EQ(read(blocker), "keep");

  // The next line, once the folder is usable again, is written as usual.
  use_programdata(root_);
  service_log::write("found");
  EXPECT_TRUE(std::regex_match(read(log()), std::regex(R"(\[[0-9]+\] found\n)")));
}

}  // namespace
