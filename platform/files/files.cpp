#include "platform/files/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/descriptor.hpp"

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

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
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
  FileContent content{{}, opened.st_uid};
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return content;
    if (content.bytes.size() + static_cast<std::size_t>(got) > max_bytes) return std::unexpected(EFBIG);
    content.bytes.append(buffer, static_cast<std::size_t>(got));
  }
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
                                      Existing existing) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor file(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (file.get() < 0) return std::unexpected(errno);
  PendingFile pending(name);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0 || !file.close()) return std::unexpected(errno);
  if (rename_into_place(pending.path(), path, existing) != 0) return std::unexpected(errno);
  pending.placed();
  flush_folder(folder);
  return {};
}

}  // namespace tarnwick::platform
