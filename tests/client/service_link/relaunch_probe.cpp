// A program that asks to be started again elevated, as the client's command does. Started with
// --install-service (by the elevation) it only writes its arguments, NUL-separated, to the file
// that $PROBE_RECORD names; otherwise it prints "ok" or the error text.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "client/service_link/service_start.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--install-service") {
      const char* record = std::getenv("PROBE_RECORD");
      if (record == nullptr) return 2;
      std::ofstream out(record, std::ios::binary);
      for (int j = 0; j < argc; ++j) out << argv[j] << '\0';
      return 0;
    }
  }
  // Read at its start, as the client reads its places.
  const auto started =
      tarnwick::service_link::relaunch_elevated(tarnwick::platform::places_from_environment());
  std::fputs(started ? "ok" : started.error().c_str(), stdout);
  return started ? 0 : 1;
}
