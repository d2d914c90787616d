// Stand-in of icacls for the one form the client uses, replacing a file's access rights with
// read grants:
//
//   icacls <file> /inheritance:r /grant:r <trustee>:(R) [<trustee>:(R)...]
//
// with the trustees SYSTEM (or *S-1-5-18), the local system account, and *S-1-5-32-545, the
// Users group. The file's mode bits are set from them, never following a symbolic link:
//   - the system account is root here, which reads any file whatever its mode: no bit needed;
//   - the Users group becomes read for the file's owner only (0400). Granting every local user
//     read, as the group does on Windows, would let any of them read the request token and act
//     as its owner towards the service; the owner's read is the part of that grant the client
//     needs.
// The owner keeps no write right, as on Windows after the same command. Anything else (other
// switches, trustees or rights, a link, something that is not a plain file) is refused with a
// message on standard error and a non-zero exit status.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/os_error.hpp"
#include "platform/errors/win32_errors.hpp"

namespace {

// Windows' error codes for the failures that can happen here, as the exit status.
constexpr int kFileNotFound = static_cast<int>(tarnwick::platform::win32::kErrorFileNotFound);
constexpr int kAccessDenied = static_cast<int>(tarnwick::platform::win32::kErrorAccessDenied);
constexpr int kInvalidParameter = static_cast<int>(tarnwick::platform::win32::kErrorInvalidParameter);

int refuse(const std::string& message, int code) {
  std::fputs((message + "\n").c_str(), stderr);
  return code;
}

struct Grants {
  bool users = false;
};

bool parse_grant(std::string_view text, Grants& grants) {
  const std::string_view suffix = ":(R)";
  if (!text.ends_with(suffix)) return false;
  const std::string_view trustee = text.substr(0, text.size() - suffix.size());
  if (trustee == "SYSTEM" || trustee == "*S-1-5-18") return true;
  if (trustee == "*S-1-5-32-545") {
    grants.users = true;
    return true;
  }
  return false;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[1] != "/inheritance:r" || args[2] != "/grant:r") {
    return refuse("icacls: only `<file> /inheritance:r /grant:r <trustee>:(R)...` is understood here",
                  kInvalidParameter);
  }
  Grants grants;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (!parse_grant(args[i], grants)) {
      return refuse(
          "Invalid parameter \"" + args[i] + "\": only SYSTEM, *S-1-5-18 and *S-1-5-32-545 with (R)",
          kInvalidParameter);
    }
  }
  const std::string& file = args[0];
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const int error = errno;
    return refuse(file + ": " + tarnwick::platform::system_error_text(error),
                  error == ENOENT ? kFileNotFound : kAccessDenied);
  }
  if (S_ISLNK(st.st_mode)) return refuse(file + ": a symbolic link is not followed", kAccessDenied);
  if (!S_ISREG(st.st_mode)) return refuse(file + ": not a plain file", kAccessDenied);
  const mode_t mode = grants.users ? S_IRUSR : 0;
  // A link put in its place since the check is refused by the call itself.
  if (::fchmodat(AT_FDCWD, file.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(file + ": " + tarnwick::platform::system_error_text(errno), kAccessDenied);
  }
  std::fputs(
      ("processed file: " + file + "\nSuccessfully processed 1 files; Failed processing 0 files\n").c_str(),
      stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return refuse(e.what(), 1);
  }
}
