#include "platform/random/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors/os_error.hpp"

namespace tarnwick::platform {

std::expected<void, std::string> random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom hands out at most 32 MiB per call and may be interrupted: loop until full.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("getrandom : " + system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tarnwick::platform
