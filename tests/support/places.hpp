#pragma once
// The places a test hands to what it runs: this test program's own, read once, with the folders
// the test made put in instead of naming them in the environment.
#include <filesystem>

#include "platform/paths/paths.hpp"

namespace tarnwick::test_support {

// This program's places with `system32` as the system folder the tools are run from.
inline platform::Places places_with_system32(const std::filesystem::path& system32) {
  auto places = platform::places_from_environment();
  places.system32 = system32;
  return places;
}

}  // namespace tarnwick::test_support
