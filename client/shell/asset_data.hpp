#pragma once
// The layout of the page's constant store as the build writes it: entries with Brotli streams,
// two perfect-hash indexes over their keys, and the content-security hashes of the scripts.
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::shell {

// Slot table of a perfect-hash map: slots[key_slot(key, seed, slots.size())] is the index of the
// only entry that can hold `key`, or -1.
struct PerfectIndex {
  std::uint64_t seed = 0;
  std::span<const std::int32_t> slots;
};

struct StoredAsset {
  std::string_view key;                // "/js/app.js": the path below the page folder
  std::span<const std::uint8_t> data;  // one Brotli stream of the file's bytes
};

// The hashes of one HTML page's own inline scripts.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetData {
  std::span<const StoredAsset> assets;
  PerfectIndex asset_index;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" per script, in key order
  std::span<const PageHashes> pages;
  PerfectIndex page_index;
};

}  // namespace tarnwick::shell
