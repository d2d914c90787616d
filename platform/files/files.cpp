#include "platform/files/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/random/random.hpp"

namespace tarnwick::platform {
namespace {

// The new file of a replacement, removed again unless it was renamed into place.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const char* path() const { return path_.c_str(); }
  void placed() { path_.clear(); }

 private:
  std::string path_;
};

int refusal_of(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// A name that is taken between a create that found it there and an open that found it gone is
// tried again; past this many turns the name is in someone's hands and the open fails.
constexpr int kOpenAttempts = 8;

// Gives what was just made the mode meant, which the umask may have cut.
std::expected<Descriptor, int> with_mode(Descriptor made, mode_t mode) {
  if (::fchmod(made.get(), mode) != 0) return std::unexpected(errno);
  return made;
}

// Names a new file as mkostemp does, ".name.XXXXXX", whose letters nobody could guess; mkostemp
// itself only makes files of mode 0600.
constexpr int kFreshNameAttempts = 16;

std::expected<Descriptor, int> create_fresh_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& path, mode_t mode,
                                                 std::string& name) {
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
    std::array<std::byte, 6> letters{};
    // Only a kernel without getrandom refuses, and then no name can be made safely.
    if (!random_bytes(letters)) return std::unexpected(EIO);
    name = (folder / ("." + path.filename().string() + ".")).string();
    for (const std::byte b : letters) name += kLetters[std::to_integer<unsigned>(b) % kLetters.size()];
    auto file = open_at(AT_FDCWD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file || file.error() != EEXIST) return file;
  }
  return std::unexpected(EEXIST);
}

int rename_into_place(const char* from, const std::filesystem::path& to, Existing existing) {
  if (existing == Existing::replace) return ::rename(from, to.c_str());
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// The rename itself reaches the disk only with its folder.
void flush_folder(const std::filesystem::path& folder) {
  const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::expected<void, int> make_folder_at(int dir_fd, const char* name, mode_t mode) {
  if (::mkdirat(dir_fd, name, mode) != 0) return std::unexpected(errno);
  // Opened without following a link: the name could have been swapped for one in between.
  Descriptor made(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return std::unexpected(errno);
  if (auto moded = with_mode(std::move(made), mode); !moded) return std::unexpected(moded.error());
  return {};
}

std::expected<void, int> make_folders(const std::filesystem::path& path, mode_t mode) {
  auto folder = path.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  // From the folder up to the first that exists, then made downwards.
  std::vector<std::filesystem::path> missing;
  for (auto at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = make_folder_at(AT_FDCWD, it->c_str(), mode);
    if (made || made.error() != EEXIST) {
      if (!made) return made;
      continue;
    }
    // Made by someone else meanwhile: as good, if it is a folder.
    struct stat info {};
    if (::stat(it->c_str(), &info) != 0) return std::unexpected(errno);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

std::expected<std::filesystem::path, int> make_fresh_folder(const std::string& prefix, mode_t mode) {
  std::string name = prefix + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
  Descriptor made(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return std::unexpected(errno);
  if (auto moded = with_mode(std::move(made), mode); !moded) return std::unexpected(moded.error());
  return std::filesystem::path(name);
}

std::expected<Descriptor, int> open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) {
    Descriptor file(::openat(dir_fd, name, flags));
    if (!file.valid()) return std::unexpected(errno);
    return file;
  }
  if ((flags & O_EXCL) != 0) {
    Descriptor file(::openat(dir_fd, name, flags, mode));
    if (!file.valid()) return std::unexpected(errno);
    return with_mode(std::move(file), mode);
  }
  // Only a file made here takes the mode: one already there keeps the mode it has.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Descriptor made(::openat(dir_fd, name, flags | O_EXCL, mode));
    if (made.valid()) return with_mode(std::move(made), mode);
    if (errno != EEXIST) return std::unexpected(errno);
    Descriptor existing(::openat(dir_fd, name, flags & ~O_CREAT));
    if (existing.valid()) return existing;
    if (errno != ENOENT) return std::unexpected(errno);
  }
  return std::unexpected(ENOENT);
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(errno);
    // A file that takes nothing more has run out of room.
    if (put == 0) return std::unexpected(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(errno);
    if (sent == 0) return std::unexpected(EPIPE);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::size_t, int> read_all(int fd, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::string, int> read_to_end(int fd, std::size_t max_bytes) {
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto got = read_all(fd, buffer);
    if (!got) return std::unexpected(got.error());
    if (bytes.size() + *got > max_bytes) return std::unexpected(EFBIG);
    bytes.append(buffer.data(), *got);
    if (*got < buffer.size()) return bytes;
  }
}

std::expected<FileContent, int> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Looked at before it is opened: opening a pipe or a device can wait or act on it.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(errno);
  if (!S_ISREG(named.st_mode)) return std::unexpected(refusal_of(named.st_mode));
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(refusal_of(opened.st_mode));
  if (static_cast<std::size_t>(opened.st_size) > max_bytes) return std::unexpected(EFBIG);

  // The size can change while it is read, and some files report none: the bound is kept here too.
  auto bytes = read_to_end(file.get(), max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return FileContent{std::move(*bytes), opened.st_uid};
}

std::expected<std::string, int> read_own_file(const std::filesystem::path& path, uid_t owner,
                                              std::size_t max_bytes) {
  auto content = read_regular_file(path, max_bytes);
  if (!content) return std::unexpected(content.error());
  if (content->owner != owner) return std::unexpected(EACCES);
  return std::move(content->bytes);
}

std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode) {
  // Looked at before it is opened, as opening a device can act on it; what is opened is looked at
  // again, as the name may have been given to something else in between.
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
    return std::unexpected(refusal_of(named.st_mode));
  const auto file =
      open_at(AT_FDCWD, path.c_str(),
              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (!file) return std::unexpected(file.error());
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return std::unexpected(errno);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(refusal_of(opened.st_mode));
  return write_all(file->get(), bytes);
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file =
      open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->get(), bytes); !written) return written;
  if (!file->close()) return std::unexpected(errno);
  return {};
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      Existing existing, mode_t mode) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string name;
  auto file = create_fresh_file(folder, path, mode, name);
  if (!file) return std::unexpected(file.error());
  PendingFile pending(name);
  if (auto written = write_all(file->get(), bytes); !written) return written;
  if (::fsync(file->get()) != 0 || !file->close()) return std::unexpected(errno);
  if (rename_into_place(pending.path(), path, existing) != 0) return std::unexpected(errno);
  pending.placed();
  flush_folder(folder);
  return {};
}

}  // namespace tarnwick::platform
