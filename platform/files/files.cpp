#include "platform/files/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/files/descriptor.hpp"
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

int refusal_of(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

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
    Descriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.valid()) return file;
    if (errno != EEXIST) return std::unexpected(errno);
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

std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode) {
  // Looked at before it is opened, as opening a device can act on it; what is opened is looked at
  // again, as the name may have been given to something else in between.
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
    return std::unexpected(refusal_of(named.st_mode));
  const Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(refusal_of(opened.st_mode));
  return write_all(file.get(), bytes);
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(errno);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (!file.close()) return std::unexpected(errno);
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
