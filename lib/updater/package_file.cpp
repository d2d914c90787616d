/*
 * Makes a uniquely named file inside a folder reached only through its descriptor, streams a
 * package into it, then swaps the write descriptor for a read-only one and can mark it executable.
 * Creation opens relative to the folder with O_EXCL and O_NOFOLLOW, and the object owns the folder
 * descriptor, the file descriptor and the name. Its destructor closes the file and unlinks that
 * name from the folder unless keep was called; a moved-from object holds an empty name, so it
 * removes nothing.
 */
#include "lib/updater/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/errors/os_error.hpp"
#include "platform/files/files.hpp"
#include "platform/random/random.hpp"

namespace tarnwick::updater {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::unexpected<std::string> system_failure() { return std::unexpected(platform::system_error_text(errno)); }

// Eight random bytes become sixteen lowercase hex digits after the prefix, two digits per byte
// with the high nibble first; a failure of the random source is passed on as it is.
std::expected<std::string, std::string> fresh_name() {
  std::array<std::byte, 8> bytes{};
  if (auto filled = platform::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = "tarnwick-update-";
  for (const std::byte b : bytes) {
    name += kHex[std::to_integer<unsigned>(b) >> 4];
    name += kHex[std::to_integer<unsigned>(b) & 0xf];
  }
  return name;
}

}  // namespace

std::expected<PackageFile, std::string> PackageFile::create(platform::Descriptor folder) {
  // A name already taken (EEXIST) just draws another; after eight collisions in a row the EEXIST
  // text is returned, and any other error ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = fresh_name();
    if (!name) return std::unexpected(name.error());
    auto file = platform::open_at(folder.get(), name->c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file) return PackageFile(std::move(folder), std::move(*name), std::move(*file));
    if (file.error() != EEXIST) return std::unexpected(platform::system_error_text(file.error()));
  }
  return std::unexpected(platform::system_error_text(EEXIST));
}

PackageFile::PackageFile(platform::Descriptor folder, std::string name, platform::Descriptor file)
    : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::exchange(other.name_, std::string())),
      file_(std::move(other.file_)),
      kept_(other.kept_) {}

PackageFile::~PackageFile() {
  file_.close();
  if (!kept_ && !name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

std::expected<void, std::string> PackageFile::write(std::string_view piece) {
  if (auto written = platform::write_all(file_.get(), piece); !written) {
    return std::unexpected(platform::system_error_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> PackageFile::finish_writing() {
  // Reopened through the descriptor's own entry in /proc: the same file, whatever its name now
  // leads to.
  const std::string own = "/proc/self/fd/" + std::to_string(file_.get());
  // This must come before file_ is closed, since the /proc entry exists only while that descriptor
  // is open.
  platform::Descriptor reading(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reading.valid()) return system_failure();
  if (!file_.close()) return system_failure();
  file_ = std::move(reading);
  return {};
}

std::expected<void, std::string> PackageFile::make_executable() {
  if (::fchmod(file_.get(), 0700) != 0) return system_failure();
  return {};
}

}  // namespace tarnwick::updater
