/*
 * Turns a web view request URL into a store key in two steps: request_path strips the origin,
 * query, fragment and final slash and percent-decodes the rest, then asset_key rebuilds the
 * segments in the "/"-joined form the store's keys use.
 */
#include "client/shell/asset_path.hpp"

#include "lib/text/utf8.hpp"

namespace tarnwick::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie before the end and be hex, so a trailing "%4" or "%zz" is copied
    // unchanged, while "a%2Fb" becomes "a/b".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string request_path(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  // "app://localhostx/" or "app://localhost:1/" is another origin, not a path of this one.
  if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/')) {
    path = url.substr(origin.size());
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding happens before asset_key splits, so an encoded "%2F" or "%5C" also separates
  // segments.
  std::string decoded = text::decode_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The "<=" visits the empty piece after a final separator; "a//./b\\c" gives "/a/b/c", and ""
  // gives "/".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

}  // namespace tarnwick::shell
