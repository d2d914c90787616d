#pragma once
// The hash behind the page's constant lookup maps. The build picks a seed under which every key of
// a map lands in a slot of its own; a lookup then hashes the key once and compares one entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::shell {

// 64-bit hash of the key's bytes under `seed` (FNV-1a, then a full avalanche so the low bits that
// pick a slot depend on every byte).
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The slot of `key` in a table of `slot_count` slots, a power of two.
constexpr std::size_t key_slot(std::string_view key, std::uint64_t seed, std::size_t slot_count) {
  return static_cast<std::size_t>(key_hash(key, seed) & (slot_count - 1));
}

}  // namespace tarnwick::shell
