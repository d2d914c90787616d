#pragma once
// Whole-file reads and writes of the user's own files, with the system's error number on failure
// so that each caller words the error in its own texts.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The files of a profile are small; one far larger than this is not one of them.
inline constexpr std::size_t kMaxProfileFile = 64 * 1024;

struct FileContent {
  std::string bytes;
  uid_t owner = 0;
};

// Every byte of the regular file at `path` (a link is followed) with its owner, or errno. Nothing
// else is read and nothing waits: a folder fails with EISDIR, a pipe, device or socket with
// EINVAL before it is opened, and a file of more than `max_bytes` with EFBIG.
std::expected<FileContent, int> read_regular_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kMaxProfileFile);

// Creates or truncates the file, then writes all of `bytes`, or errno. A new file is private to
// its owner (0600), as the roaming profile is on Windows. A pipe nobody reads fails at once.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

enum class Existing { replace, keep };

// Writes all of `bytes` to a new file in the folder of `path`, private to its owner (0600) and
// flushed to the disk, then renames it to `path`: a reader, or a crash at any moment, finds the
// old content or the new, never a part. With Existing::keep, whatever is already at `path` stays
// and the write fails with EEXIST. Errno on failure; the new file does not stay behind.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      Existing existing = Existing::replace);

}  // namespace tarnwick::platform
