#pragma once
// The private folder that a notification-area icon's image file lives in, under the user's
// runtime folder. Its owner keeps it locked, and the kernel lets the lock go with the process
// however it ends; so making a folder first clears away every earlier one that no live process
// holds, which a crash or the restart of an update leaves behind.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/files/descriptor.hpp"

namespace tarnwick::webview {

class IconFolder {
 public:
  // Clears away the unheld folders of this user in `parent`, then makes and holds a new one.
  static std::expected<IconFolder, std::string> create(const std::filesystem::path& parent);
  IconFolder(IconFolder&& other) noexcept;
  IconFolder& operator=(IconFolder&& other) = delete;
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;
  ~IconFolder();  // removes the folder with everything in it

  const std::filesystem::path& path() const { return path_; }

 private:
  IconFolder(std::filesystem::path path, platform::Descriptor lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  // The folder itself, opened and locked. It closes, and the lock goes, only after the
  // destructor's body has removed the folder.
  platform::Descriptor lock_;
};

}  // namespace tarnwick::webview
