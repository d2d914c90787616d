#pragma once
// Cryptographically strong random bytes from the kernel, the stand-in of BCryptGenRandom.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace tarnwick::platform {

// Fills `out` completely from getrandom(2), waiting for the kernel's pool at early boot.
// Fails only when the kernel refuses (no getrandom, or an error other than EINTR).
std::expected<void, std::string> random_bytes(std::span<std::byte> out);

}  // namespace tarnwick::platform
