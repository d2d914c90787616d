#include "lib/wireguard/tai64n.hpp"

#include <algorithm>

namespace tarnwick::wireguard {

Tai64n tai64n_from(std::chrono::system_clock::time_point wall) {
  // TAI64 labels second s of the Unix epoch as 2^62 + 10 + s (TAI was 10 s ahead in 1970).
  constexpr std::uint64_t base = (std::uint64_t{1} << 62) + 10;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  const std::int64_t total = std::max<std::int64_t>(0, since_epoch.count());
  const std::uint64_t seconds = base + static_cast<std::uint64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  Tai64n out{};
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool tai64n_after(const Tai64n& candidate, const Tai64n& newest) {
  return std::lexicographical_compare(newest.begin(), newest.end(), candidate.begin(), candidate.end());
}

}  // namespace tarnwick::wireguard
