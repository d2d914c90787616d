#pragma once
// What the tunnel benchmarks share: their start as root, the folder of the programs they run,
// and the configuration text as a JSON string.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace tarnwick::bench {

// The folder of the service and its tools (TARNWICK_BUILD_BIN, set to the benchmark's own folder
// when unset); nothing, said on standard error, without root.
inline std::optional<std::filesystem::path> bench_bin_folder() {
  if (geteuid() != 0) {
    std::cerr << "needs root (network namespaces)\n";
    return std::nullopt;
  }
  if (!std::getenv("TARNWICK_BUILD_BIN")) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ::setenv("TARNWICK_BUILD_BIN", self.c_str(), 1);
  }
  return std::filesystem::path(std::getenv("TARNWICK_BUILD_BIN"));
}

// `text` as a JSON string; the configuration texts hold no character but newlines to escape.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

}  // namespace tarnwick::bench
