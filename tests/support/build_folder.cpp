#include "tests/support/build_folder.hpp"

#include <cstdlib>

namespace tarnwick::test_support {

std::filesystem::path build_bin() {
  if (const char* bin = std::getenv("TARNWICK_BUILD_BIN"); bin != nullptr && *bin != '\0') return bin;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::filesystem::path support_script(std::string_view name) {
  return std::filesystem::path(TW_SUPPORT_DIR) / name;
}

}  // namespace tarnwick::test_support
