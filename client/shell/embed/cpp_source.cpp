#include "client/shell/embed/cpp_source.hpp"

#include <string_view>

namespace tarnwick::shell::embed {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A byte array's initialiser, sixteen bytes a line.
std::string byte_list(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 6);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += i % 16 == 0 ? "\n  " : " ";
    out += "0x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    out += ',';
  }
  return out + "\n";
}

// A string literal for any bytes: printable ASCII stays, the rest is written as three-digit octal
// escapes, which never swallow a following digit.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    }
  }
  return out + "\"";
}

std::string slot_list(const BuiltIndex& index) {
  std::string out;
  for (std::size_t i = 0; i < index.slots.size(); ++i) {
    out += i % 16 == 0 ? "\n  " : " ";
    out += std::to_string(index.slots[i]) + ",";
  }
  return out + "\n";
}

std::string string_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += "\n  " + literal(text) + "sv,";
  return out + "\n";
}

}  // namespace

std::string page_source(const PageStore& store, const BuiltIndex& asset_index, const BuiltIndex& page_index) {
  std::string out =
      "// Written by tw_embed_assets from the page folder; do not edit.\n"
      "#include <cstdint>\n#include <string_view>\n\n#include \"client/shell/assets.hpp\"\n\n"
      "namespace tarnwick::shell {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < store.files.size(); ++i) {
    out +=
        "// " + literal(store.files[i].key) + ", " + std::to_string(store.files[i].bytes.size()) + " bytes\n";
    out += "constexpr std::uint8_t kData" + std::to_string(i) + "[] = {" + byte_list(store.files[i].brotli) +
           "};\n\n";
  }
  out += "constexpr StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < store.files.size(); ++i) {
    out += "  {" + literal(store.files[i].key) + "sv, kData" + std::to_string(i) + "},\n";
  }
  out += "};\n\nconstexpr std::int32_t kAssetSlots[] = {" + slot_list(asset_index) + "};\n\n";
  // Lists that may be empty end in a blank element, since a zero-length array is not valid C++;
  // their spans name the real count.
  out += "constexpr std::string_view kScriptHashes[] = {" + string_list(store.script_hashes) +
         "  \"\"sv,\n};\n\n";
  for (std::size_t i = 0; i < store.pages.size(); ++i) {
    out += "constexpr std::string_view kPageHashes" + std::to_string(i) + "[] = {" +
           string_list(store.pages[i].second) + "  \"\"sv,\n};\n";
  }
  out += "\nconstexpr PageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < store.pages.size(); ++i) {
    out += "  {" + literal(store.pages[i].first) + "sv, std::span(kPageHashes" + std::to_string(i) + ", " +
           std::to_string(store.pages[i].second.size()) + ")},\n";
  }
  out += "  {},\n};\n\nconstexpr std::int32_t kPageSlots[] = {" + slot_list(page_index) + "};\n\n";
  out +=
      "}  // namespace\n\nconst AssetData& embedded_asset_data() {\n"
      "  static constexpr AssetData data{kAssets, {" +
      std::to_string(asset_index.seed) + "ULL, kAssetSlots}, std::span(kScriptHashes, " +
      std::to_string(store.script_hashes.size()) + "), std::span(kPages, " +
      std::to_string(store.pages.size()) + "), {" + std::to_string(page_index.seed) +
      "ULL, kPageSlots}};\n"
      "  return data;\n}\n\n}  // namespace tarnwick::shell\n";
  return out;
}

std::string icon_source(const std::vector<IconImage>& icons) {
  std::string data, list;
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::string_view rgba(reinterpret_cast<const char*>(icons[i].rgba.data()), icons[i].rgba.size());
    const std::string name = "kRgba" + std::to_string(i);
    data += "constexpr std::uint8_t " + name + "[] = {" + byte_list(rgba) + "};\n";
    list += "      {" + std::to_string(icons[i].width) + ", " + std::to_string(icons[i].height) +
            ", std::vector<std::uint8_t>(std::begin(" + name + "), std::end(" + name + "))},\n";
  }
  return "// Written by tw_embed_assets from the icon file; do not edit.\n"
         "#include <cstdint>\n\n#include \"client/shell/default_icon.hpp\"\n\n"
         "namespace tarnwick::shell {\nnamespace {\n\n" +
         data + "\n}  // namespace\n\nstd::vector<webview::WindowIcon> window_icons() {\n  return {\n" +
         list +
         "  };\n}\n\nwebview::WindowIcon default_window_icon() { return window_icons().front(); }\n\n"
         "}  // namespace tarnwick::shell\n";
}

}  // namespace tarnwick::shell::embed
