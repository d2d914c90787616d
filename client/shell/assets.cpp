/*
 * Serves the page's requests from the compiled store: serve_asset turns a URL into a key,
 * EmbeddedAssets finds the entry through a perfect-hash index and Brotli-decompresses it,
 * content_type types the body, and HTML answers get the policy that page_policy completes with the
 * shared and per-page script hashes. A miss falls back to the index page, and every failure
 * becomes a 500 text answer.
 */
#include "client/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <exception>
#include <memory>

#include "client/shell/asset_path.hpp"
#include "client/shell/content_type.hpp"
#include "client/shell/page_policy.hpp"
#include "client/shell/perfect_hash.hpp"

namespace tarnwick::shell {
namespace {

// The one entry that can hold `key`, when it does: one hash, one comparison.
template <typename Entry>
const Entry* find(std::span<const Entry> entries, const PerfectIndex& index, std::string_view key) {
  if (index.slots.empty()) return nullptr;
  // An absent key also lands in some slot, so the entry there is compared with the key below; a
  // slot value outside the entries counts as empty.
  const std::int32_t at = index.slots[key_slot(key, index.seed, index.slots.size())];
  if (at < 0 || static_cast<std::size_t>(at) >= entries.size()) return nullptr;
  const Entry& entry = entries[static_cast<std::size_t>(at)];
  return entry.key == key ? &entry : nullptr;
}

// The stream's bytes, or nothing unless it is one whole, valid stream with nothing after it.
std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  // All input is handed over at the start, so each pass only drains up to 16 KiB of output; the
  // loop goes on only while the decoder asks for more room, and a request for more input means the
  // stream was cut short.
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // damaged or cut short
  }
}

webview::AssetAnswer failure(std::string body) {
  return {500, "text/plain", std::move(body), page_origin(), ""};
}

}  // namespace

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const StoredAsset* entry = find(data_.assets, data_.asset_index, key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->data);
}

std::vector<std::string_view> EmbeddedAssets::hashes(std::string_view key) const {
  // The hashes shared by every page come first, then the page's own inline-script hashes.
  std::vector<std::string_view> out(data_.script_hashes.begin(), data_.script_hashes.end());
  if (const PageHashes* page = find(data_.pages, data_.page_index, key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::string page_origin() {
  return std::string(webview::kAppScheme) + "://" + std::string(webview::kAppHost);
}

webview::AssetAnswer serve_asset(const EmbeddedAssets& assets, std::string_view policy,
                                 std::string_view url) {
  try {
    const std::string path = request_path(url, page_origin());
    const std::string key = asset_key(path);
    // The page answers for every path that names no file, so a deep link or a stale reference
    // still opens the application.
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
      std::optional<std::string> body = assets.get(candidate);
      if (!body) continue;
      // The type is judged from the requested path, not the candidate, so "/about" served from
      // "/about.html" has no ending and is typed by its markup or by the "text/html" default.
      webview::AssetAnswer answer{200, std::string(content_type(path, *body)), std::move(*body),
                                  page_origin(), ""};
      if (candidate.ends_with(".html")) {
        const std::vector<std::string_view> hashes = assets.hashes(candidate);
        answer.content_security_policy = page_policy(policy, hashes);
      }
      return answer;
    }
    return failure("asset not found: " + path);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace tarnwick::shell
