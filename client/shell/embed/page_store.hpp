#pragma once
// The build's view of the page folder: every file keyed by its path, its bytes as served (the
// service's web domain put into the page script), a Brotli stream of them, and the
// content-security hashes of the scripts and of each page's inline scripts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::shell::embed {

struct PageFile {
  std::string key;     // "/js/app.js"
  std::string bytes;   // as served
  std::string brotli;  // one stream that decompresses to `bytes`
};

struct PageStore {
  std::vector<PageFile> files;                                          // in byte order of their keys
  std::vector<std::string> script_hashes;                               // one per ".js" file, in key order
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;  // ".html" key -> inline hashes
};

// The key of the page script whose domain literal carries the service's web domain.
inline constexpr std::string_view kPageScriptKey = "/js/app.js";

// Reads every regular file below `folder` and builds the store; fails on an unreadable file, a bad
// domain, or a page script without exactly one domain literal.
std::expected<PageStore, std::string> build_page_store(const std::filesystem::path& folder,
                                                       std::string_view web_domain);

// `script` with the text of its one "const WEB_DOMAIN = '…'" literal replaced by `web_domain`.
std::expected<std::string, std::string> with_web_domain(std::string_view script, std::string_view web_domain);

// "'sha256-<standard base64 of the SHA-256 digest>'" of `bytes`.
std::string csp_hash(std::string_view bytes);

// The hashes of the HTML text's inline scripts (script elements without a src attribute), in order.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace tarnwick::shell::embed
