#pragma once
// Whole-file reads and writes of the user's own files, and the loops every descriptor is read and
// written through, with the system's error number on failure so that each caller words the error
// in its own texts.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/files/descriptor.hpp"

namespace tarnwick::platform {

// Every folder and file made below gets exactly the mode its caller names, whatever the umask of
// the process: a root service started from a shell with umask 000 must not leave its folders
// writable by everyone, nor one started under 077 a log that nobody may read.

// Makes the folder at `path` and every missing parent, each with exactly `mode`; folders already
// there are left as they are. Errno otherwise, ENOTDIR where a part of the path is no folder.
std::expected<void, int> make_folders(const std::filesystem::path& path, mode_t mode);

// Makes the folder `name` in the folder `dir_fd` (AT_FDCWD: the path as it stands) with exactly
// `mode`, or errno: EEXIST when anything is there already.
std::expected<void, int> make_folder_at(int dir_fd, const char* name, mode_t mode);

// Makes a new folder named `prefix` and six letters nobody could guess, as mkdtemp does, with
// exactly `mode`: its path, or errno.
std::expected<std::filesystem::path, int> make_fresh_folder(const std::string& prefix, mode_t mode);

// Opens `name` in the folder `dir_fd` (AT_FDCWD: the path as it stands) with the open(2) `flags`;
// a file that O_CREAT makes gets exactly `mode`. Errno otherwise.
std::expected<Descriptor, int> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

// The loops below retry a call a signal interrupted and answer any other failure's errno, EAGAIN
// of a non-blocking descriptor included: whether to wait and go on is the caller's to decide.

// Writes all of `bytes` to `fd`. A write that takes nothing fails with ENOSPC instead of being
// tried again for ever.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Sends all of `bytes` on the stream socket `fd`. A peer that has gone fails with EPIPE, never
// with the signal; so does a send that takes nothing.
std::expected<void, int> send_all(int fd, std::string_view bytes);

// Reads until `into` is full or the stream ends: the count read, short only at the end.
std::expected<std::size_t, int> read_all(int fd, std::span<char> into);

// Every byte up to the end of the stream; a stream of more than `max_bytes` fails with EFBIG.
std::expected<std::string, int> read_to_end(int fd, std::size_t max_bytes);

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

// The one rule for a file of a user's profile (request token, settings, saved credentials,
// session token): every byte of the regular file at `path`, as read_regular_file reads it, when
// `owner` owns it. A link is followed with the caller's own rights, so it reaches only what the
// caller could read anyway; another user's file, even one the caller may read, holds what that
// user chose and fails with EACCES.
std::expected<std::string, int> read_own_file(const std::filesystem::path& path, uid_t owner,
                                              std::size_t max_bytes = kMaxProfileFile);

// Creates or truncates the file, then writes all of `bytes`, or errno. A new file is private to
// its owner (0600), as the roaming profile is on Windows. A pipe nobody reads fails at once.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Appends all of `bytes` to the regular file at `path`, made with `mode` when missing, or errno.
// Only a regular file is written to and nothing waits: a link fails with ELOOP, as a writer with
// more rights than the one who planted it would write where they could not; a folder fails with
// EISDIR and a pipe, device or socket with EINVAL, a pipe nobody reads with ENXIO.
std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode);

enum class Existing { replace, keep };

// Writes all of `bytes` to a new file in the folder of `path`, made with `mode` (private to its
// owner by default) and flushed to the disk, then renames it to `path`: a reader,
// or a crash at any moment, finds the old content or the new, never a part. With Existing::keep,
// whatever is already at `path` stays and the write fails with EEXIST. Errno on failure; the new
// file does not stay behind.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      Existing existing = Existing::replace, mode_t mode = 0600);

}  // namespace tarnwick::platform
