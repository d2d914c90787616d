#include "client/shell/embed/perfect_index.hpp"

#include <set>

#include "client/shell/perfect_hash.hpp"

namespace tarnwick::shell::embed {

std::expected<BuiltIndex, std::string> build_perfect_index(std::span<const std::string> keys) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::unexpected("the keys of a lookup map are not distinct");
  }
  std::size_t slot_count = 1;
  while (slot_count < 2 * keys.size()) slot_count *= 2;
  // With twice as many slots as keys a separating seed turns up within a few hundred tries for a
  // page's worth of keys; a larger table is the way out for unlucky sets.
  constexpr std::uint64_t kSeedsPerSize = 1 << 16;
  for (int doubling = 0; doubling < 8; ++doubling, slot_count *= 2) {
    for (std::uint64_t seed = 0; seed < kSeedsPerSize; ++seed) {
      BuiltIndex index{seed, std::vector<std::int32_t>(slot_count, -1)};
      bool separated = true;
      for (std::size_t i = 0; i < keys.size() && separated; ++i) {
        std::int32_t& slot = index.slots[key_slot(keys[i], seed, slot_count)];
        separated = slot == -1;
        slot = static_cast<std::int32_t>(i);
      }
      if (separated) return index;
    }
  }
  return std::unexpected("no seed separates the keys of a lookup map");
}

}  // namespace tarnwick::shell::embed
