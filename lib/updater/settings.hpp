#pragma once
// What the updater is configured with: where it reads the manifest, the key every package must
// verify against, and the product's folder in the user's cache that packages are written to.
// Apart from the updater itself, so that whoever makes them needs no more.
#include <string>
#include <vector>

namespace tarnwick::updater {

struct Settings {
  std::vector<std::string> endpoints;  // "https://…" manifest addresses, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string product;                 // the folder's name below the cache ("Tarnwick")
};

}  // namespace tarnwick::updater
