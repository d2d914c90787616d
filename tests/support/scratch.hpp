#pragma once
// What a test leaves behind is put back: a private folder removed with everything in it, an
// environment variable or the umask restored to what it was.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::test_support {

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// The permission bits of what is at `path` itself (a link is not followed), or 0 when nothing is.
mode_t mode_of(const std::filesystem::path& path);

// A fresh folder /tmp/<prefix>-XXXXXX, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable until destroyed, then puts back its earlier value or absence.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Sets the process's umask until destroyed, then puts back the one before; child processes started
// meanwhile inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace tarnwick::test_support
