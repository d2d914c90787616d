#pragma once
// The C++ sources the build compiles into the client: the page's store and the default window icon.
#include <string>

#include "client/shell/embed/icon_file.hpp"
#include "client/shell/embed/page_store.hpp"
#include "client/shell/embed/perfect_index.hpp"

namespace tarnwick::shell::embed {

// A source defining `embedded_asset_data()` (client/shell/assets.hpp) for `store` with its two indexes.
std::string page_source(const PageStore& store, const BuiltIndex& asset_index, const BuiltIndex& page_index);

// A source defining `default_window_icon()` (the first of `icons`) and `window_icons()` (all of
// them), declared in client/shell/default_icon.hpp. `icons` is not empty.
std::string icon_source(const std::vector<IconImage>& icons);

}  // namespace tarnwick::shell::embed
