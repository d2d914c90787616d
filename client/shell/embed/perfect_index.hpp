#pragma once
// Finds, for a fixed set of keys, a seed under which every key has a slot of its own.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::shell::embed {

struct BuiltIndex {
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;  // a power of two in size; the key's position in `keys`, or -1
};

// The index of `keys` (distinct): the first seed, counting from 0, that separates them, in the
// smallest table of at least twice as many slots as keys that has one. Same keys, same index.
std::expected<BuiltIndex, std::string> build_perfect_index(std::span<const std::string> keys);

}  // namespace tarnwick::shell::embed
