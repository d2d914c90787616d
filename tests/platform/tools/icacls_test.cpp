// The icacls stand-in: the client's form leaves the token readable by its owner alone; everything
// else is refused and leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/build_folder.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using tarnwick::test_support::run;
using tarnwick::test_support::TempDir;

namespace {

std::string icacls() { return (tarnwick::test_support::build_bin() / "system32" / "icacls").string(); }

// lstat reads the link itself, not its target; only the permission and special bits are kept, and
// a failed lstat gives 07777, which no expectation here matches.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class IcaclsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(icacls())) << icacls();
    std::ofstream(file_) << "token";
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  }
  TempDir temp_{"tw-icacls"};
  const fs::path file_ = temp_.path() / "ipc_token";
};

TEST_F(IcaclsTest, TheClientsGrantLeavesTheOwnersReadOnly) {
  const auto result =
      run({icacls(), file_.string(), "/inheritance:r", "/grant:r", "SYSTEM:(R)", "*S-1-5-32-545:(R)"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "processed file: " + file_.string() +
                            "\nSuccessfully processed 1 files; Failed processing 0 files\n");
  EXPECT_EQ(mode_of(file_), 0400u);

  // The system account alone: root reads without any bit.
  EXPECT_EQ(run({icacls(), file_.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(R)"}).exit_code, 0);
  // Granting the system SID alone clears every bit, so the mode is 0.
  EXPECT_EQ(mode_of(file_), 0u);
}

TEST_F(IcaclsTest, AnythingElseIsRefusedAndChangesNothing) {
  const fs::path link = temp_.path() / "link";
  fs::create_symlink(file_, link);
  const fs::path folder = temp_.path() / "folder";
  fs::create_directory(folder);
  const std::string f = file_.string();
  const std::vector<std::vector<std::string>> refused = {
      {f},
      {f, "/grant:r", "SYSTEM:(R)"},
      {f, "/inheritance:r", "/grant", "SYSTEM:(R)"},
      {f, "/inheritance:r", "/grant:r"},
      {f, "/inheritance:r", "/grant:r", "Everyone:(R)"},
      {f, "/inheritance:r", "/grant:r", "*S-1-5-32-545:(F)"},
      {f, "/inheritance:r", "/grant:r", "SYSTEM:(R)", "/T"},
      {link.string(), "/inheritance:r", "/grant:r", "*S-1-5-32-545:(R)"},
      {folder.string(), "/inheritance:r", "/grant:r", "*S-1-5-32-545:(R)"},
      {(temp_.path() / "missing").string(), "/inheritance:r", "/grant:r", "*S-1-5-32-545:(R)"},
  };
  // Taken before the loop so the refused call that names the folder can be shown to leave its mode
  // unchanged.
  const mode_t folder_mode = mode_of(folder);
  for (const auto& args : refused) {
    std::vector<std::string> argv{icacls()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run(argv);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.err.empty());
    // 0600 is what SetUp set; each refused call, the one through the symlink included, must leave
    // it so.
    EXPECT_EQ(mode_of(file_), 0600u);
  }
  EXPECT_EQ(mode_of(folder), folder_mode);
}

}  // namespace
