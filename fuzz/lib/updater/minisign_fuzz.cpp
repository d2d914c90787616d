// Reads arbitrary bytes as a minisign signature file and as a public-key file, plain and in the
// base64 forms the manifest and the build setting use. Whatever is accepted must hold together:
// a trusted comment never spans lines, and a signature checked against an accepted key gives a
// verdict without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/updater/minisign.hpp"

namespace updater = tarnwick::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signature = updater::read_signature(text);
  auto key = updater::read_public_key(text);
  auto signature64 = updater::read_signature_base64(text);
  auto key64 = updater::read_public_key_base64(text);
  for (const auto* s : {&signature, &signature64}) {
    if (*s && (*s)->trusted_comment.find('\n') != std::string::npos) std::abort();
    if (*s && (key || key64)) {
      const auto& k = key ? *key : *key64;
      auto verdict = updater::verify(k, **s, text);
      if (verdict && (*s)->key_id != k.id) std::abort();
    }
  }
  if (signature && key) std::abort();  // four lines and two lines cannot both be the whole text
  return 0;
}
