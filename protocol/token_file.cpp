#include "protocol/token_file.hpp"

#include <cerrno>

#include "platform/files/files.hpp"

namespace tarnwick::ipc {

std::expected<std::string, int> read_token_file(const std::filesystem::path& path, uid_t owner) {
  auto content = platform::read_regular_file(path, platform::kMaxProfileFile);
  if (!content) return std::unexpected(content.error());
  // Another user's file, even one this user may read, holds that user's token or one of their
  // choosing: it speaks for nobody here.
  if (content->owner != owner) return std::unexpected(EACCES);
  return std::move(content->bytes);
}

}  // namespace tarnwick::ipc
