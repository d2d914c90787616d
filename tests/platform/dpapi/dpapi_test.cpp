/*
 * Checks dpapi_protect and dpapi_unprotect on a scratch profile. A blob must come back unchanged
 * for the same places and product. Clear text, altered or truncated blobs, another profile's key,
 * another uid's blob and a key file others can read must all fail. The key is a 32-byte file with
 * mode 0600 under the profile's data folder; protect creates it and unprotect never does.
 */
#include "platform/dpapi/dpapi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/client/api/support.hpp"

namespace fs = std::filesystem;
using tarnwick::platform::dpapi_protect;
using tarnwick::platform::dpapi_unprotect;

namespace {

// The folder of the protection key below the user's data folder.
constexpr std::string_view kProduct = "Tarnwick";

// Each failing unprotect below must give exactly this text, whatever broke.
const char* const kFail = "échec déchiffrement DPAPI";

TEST(Dpapi, RoundTripAsTheSameUser) {
  tarnwick::test::Profile profile;
  for (const std::string& plain :
       {std::string(), std::string("token"), std::string("\0\xff\n", 3), std::string(100000, 'x')}) {
    auto blob = dpapi_protect(profile.places(), kProduct, plain);
    ASSERT_TRUE(blob) << blob.error();
    // Every string contains the empty string, so find would return 0 for it; for the empty input a
    // fixed three-byte run is searched for instead.
    EXPECT_EQ(blob->find(plain.empty() ? "\x01\x02\x03" : plain), std::string::npos);
    auto back = dpapi_unprotect(profile.places(), kProduct, *blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
  // Two protections of the same bytes differ (fresh nonce), and the key file is private.
  EXPECT_NE(dpapi_protect(profile.places(), kProduct, "same").value(),
            dpapi_protect(profile.places(), kProduct, "same").value());
  struct stat st {};
  ASSERT_EQ(stat((profile.root() / "data" / "Tarnwick" / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(Dpapi, ClearTextDamagedAndReboundBlobsFail) {
  tarnwick::test::Profile profile;
  const std::string blob = dpapi_protect(profile.places(), kProduct, "secret").value();
  EXPECT_EQ(dpapi_unprotect(profile.places(), kProduct, "secret").error(), kFail);
  EXPECT_EQ(dpapi_unprotect(profile.places(), kProduct, "").error(), kFail);
  // Stepping by 7 from 0 touches bytes across the whole blob, and xor with 0x20 changes one bit in
  // each.
  for (std::size_t i = 0; i < blob.size(); i += 7) {  // any flipped byte: header, nonce, text, tag
    std::string damaged = blob;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
    EXPECT_EQ(dpapi_unprotect(profile.places(), kProduct, damaged).error(), kFail) << "byte " << i;
  }
  EXPECT_EQ(dpapi_unprotect(profile.places(), kProduct, blob.substr(0, blob.size() - 1)).error(), kFail);
  // Another key (another user's profile) cannot open it either, and unprotecting makes no key.
  EXPECT_EQ(dpapi_unprotect(profile.places_with_data(profile.root() / "other"), kProduct, blob).error(),
            kFail);
  EXPECT_FALSE(fs::exists(profile.root() / "other"));
}

TEST(Dpapi, AnotherUsersBlobFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  tarnwick::test::Profile profile;
  const fs::path theirs = profile.root() / "nobody";
  fs::create_directories(theirs);
  // The child drops to uid and gid 65534, so it needs this folder as its own to create its key
  // there.
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(profile.root().c_str(), 0711), 0);  // let that user reach their folder
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  const auto their_places = profile.places_with_data(theirs);
  if (child == 0) {
    // The group is set before the user, because after setuid the child could no longer change its
    // gid. Exit codes 2 to 4 tell which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto blob = dpapi_protect(their_places, kProduct, "their secret");
    if (!blob || dpapi_unprotect(their_places, kProduct, *blob).value_or("") != "their secret") _exit(3);
    if (write(fds[1], blob->data(), blob->size()) != static_cast<ssize_t>(blob->size())) _exit(4);
    _exit(0);
  }
  // The parent closes its write end first; otherwise read would never see end of file.
  close(fds[1]);
  std::string blob;
  char buffer[512];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    blob.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Even with that user's own key in reach, the blob is bound to their uid.
  EXPECT_EQ(dpapi_unprotect(profile.places(), kProduct, blob).error(), kFail);
  EXPECT_EQ(dpapi_unprotect(their_places, kProduct, blob).error(), kFail);
}

TEST(Dpapi, KeyFileOthersCanReadIsRefused) {
  tarnwick::test::Profile profile;
  ASSERT_TRUE(dpapi_protect(profile.places(), kProduct, "x"));
  const fs::path key = profile.root() / "data" / "Tarnwick" / "protect.key";
  // With the key widened to 0644, protect must fail with the encryption message rather than the
  // decryption one.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(dpapi_protect(profile.places(), kProduct, "x").error(), "échec chiffrement DPAPI");
}

}  // namespace
