#include "src/ipc/request_token.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/json/utf8.hpp"
#include "platform/paths/paths.hpp"

namespace tarnwick::ipc {
namespace {

// The token is 64 characters; anything far beyond that is not a token and is not read whole.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> login_name(uid_t uid) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    const std::string name = found->pw_name;
    // A name that is not one folder's name cannot be a profile folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return std::nullopt;
    return name;
  }
}

// The folders from users_dir() down to the token's own folder, one name each.
std::vector<std::string> folders_below_users(const std::string& login) {
  std::vector<std::string> names{login};
  for (const auto& part : platform::roaming_subdir()) names.push_back(part.string());
  names.push_back("Tarnwick");
  return names;
}

// Reads the regular file `name` in `dir`, owned by `uid`, never following a link and never
// waiting on a file that is not a plain one.
std::optional<std::string> read_owned_file(int dir, const char* name, uid_t uid) {
  struct stat before {};
  if (::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
    return std::nullopt;
  const Descriptor file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      st.st_dev != before.st_dev || st.st_ino != before.st_ino ||
      static_cast<std::size_t>(st.st_size) > kMaxTokenFile) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxTokenFile) return std::nullopt;  // grew while being read
  }
}

}  // namespace

std::filesystem::path token_path_in_profile(const std::filesystem::path& profile) {
  return profile / platform::roaming_subdir() / "Tarnwick" / "ipc_token";
}

std::optional<std::string> find_request_token(uid_t uid) {
  const auto login = login_name(uid);
  if (!login) return std::nullopt;

  // The users folder itself is the administrator's choice; everything below it is walked one
  // folder at a time relative to the one before, refusing links.
  Descriptor dir(::open(platform::users_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  for (const auto& name : folders_below_users(*login)) {
    const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    dir.reset(next);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }

  auto content = read_owned_file(dir.get(), "ipc_token", uid);
  if (!content) return std::nullopt;
  // White space in the Unicode sense, as the client's own trimming of the file understands it.
  const auto token = json::trim_unicode_space(*content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool tokens_equal(std::string_view presented, std::string_view expected) noexcept {
  if (presented.size() != expected.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i])));
  }
  return difference == 0;
}

}  // namespace tarnwick::ipc
