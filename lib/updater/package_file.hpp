#pragma once
// A package being downloaded into the package folder (open_package_dir): a fresh file made there,
// then written, read and made executable through descriptors alone. It is taken out of the folder
// when this object goes, unless kept.
#include <expected>
#include <string>
#include <string_view>

#include "platform/files/descriptor.hpp"

namespace tarnwick::updater {

class PackageFile {
 public:
  // A new file in `folder`, open for writing; fails with the system's text.
  static std::expected<PackageFile, std::string> create(platform::Descriptor folder);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();

  // Fails with the system's text.
  std::expected<void, std::string> write(std::string_view piece);
  // Ends the writing: the file is then open read-only, since a file still open for writing cannot
  // be run. Fails with the system's text.
  std::expected<void, std::string> finish_writing();
  // The file's descriptor, read-only once the writing is finished.
  int descriptor() const { return file_.get(); }
  // Fails with the system's text.
  std::expected<void, std::string> make_executable();
  // The file stays in the folder after this object goes.
  void keep() { kept_ = true; }

 private:
  PackageFile(platform::Descriptor folder, std::string name, platform::Descriptor file);

  platform::Descriptor folder_;
  std::string name_;
  platform::Descriptor file_;
  bool kept_ = false;
};

}  // namespace tarnwick::updater
