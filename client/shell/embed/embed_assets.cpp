// Build step: writes the C++ sources that carry the page's files and the window icon's sizes.
//   tw_embed_assets page <page folder> <web domain> <output.cpp>
//   tw_embed_assets icon <icon.ico> <output.cpp>
// The output appears whole or not at all, so a failed run never leaves a source the build trusts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "client/shell/embed/cpp_source.hpp"
#include "client/shell/embed/icon_file.hpp"
#include "client/shell/embed/page_store.hpp"
#include "client/shell/embed/perfect_index.hpp"
#include "platform/files/files.hpp"

namespace embed = tarnwick::shell::embed;

namespace {

std::expected<std::string, std::string> page(const std::string& folder, const std::string& domain) {
  auto store = embed::build_page_store(folder, domain);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> asset_keys, page_keys;
  for (const auto& file : store->files) asset_keys.push_back(file.key);
  for (const auto& entry : store->pages) page_keys.push_back(entry.first);
  auto asset_index = embed::build_perfect_index(asset_keys);
  if (!asset_index) return std::unexpected(asset_index.error());
  auto page_index = embed::build_perfect_index(page_keys);
  if (!page_index) return std::unexpected(page_index.error());
  return embed::page_source(*store, *asset_index, *page_index);
}

std::expected<std::string, std::string> icon(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto images = embed::icon_images(bytes);
  if (!images) return std::unexpected(file + ": " + images.error());
  return embed::icon_source(*images);
}

// A build's output, readable by everyone who builds with it.
bool write_whole(const std::filesystem::path& out, const std::string& text) {
  return tarnwick::platform::replace_file(out, text, tarnwick::platform::Existing::replace, 0644).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::expected<std::string, std::string> source = std::unexpected(
      "usage: tw_embed_assets page <folder> <web domain> <out.cpp> | icon <icon.ico> <out.cpp>");
  std::string out;
  if (args.size() == 4 && args[0] == "page") {
    source = page(args[1], args[2]);
    out = args[3];
  } else if (args.size() == 3 && args[0] == "icon") {
    source = icon(args[1]);
    out = args[2];
  }
  if (!source) {
    std::cerr << "tw_embed_assets: " << source.error() << "\n";
    return 1;
  }
  if (!write_whole(out, *source)) {
    std::cerr << "tw_embed_assets: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
