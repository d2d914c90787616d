#pragma once
// The page's files compiled into the client, and the answers of the page's local origin built
// from them: the framework calls `serve_asset` for every request its web view makes there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/asset_data.hpp"
#include "lib/webview/context.hpp"

namespace tarnwick::shell {

// The store the build wrote from the page folder (generated source).
const AssetData& embedded_asset_data();

// Read-only view of a store (the store must outlive it: the embedded one lives as long as the
// program); cheap to copy, safe to read from any number of threads.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetData& data) : data_(data) {}
  // The store compiled into the program.
  static EmbeddedAssets embedded() { return EmbeddedAssets(embedded_asset_data()); }

  // The entry's decompressed bytes; nothing when the key is absent or its stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The script hashes in their order, then the inline-script hashes of the page `key` if it has any.
  std::vector<std::string_view> hashes(std::string_view key) const;

 private:
  AssetData data_;
};

// The page's own origin as the framework serves it: "app://localhost".
std::string page_origin();

// The answer to a request `url` of the page's origin; HTML answers carry `policy` completed with
// the script hashes. Never throws.
webview::AssetAnswer serve_asset(const EmbeddedAssets& assets, std::string_view policy, std::string_view url);

}  // namespace tarnwick::shell
