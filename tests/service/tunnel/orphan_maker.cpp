// Plays an earlier run of the service that died with its adapter up: loads the library given as
// the first argument, creates the adapter "Tarnwick", creates the file named by the second
// argument to say so, and waits to be killed.
#include "platform/wintun/binding.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto library = tarnwick::wintun::Library::load(argv[1]);
  if (!library) {
    std::fprintf(stderr, "load: %s\n", library.error().text.c_str());
    return 1;
  }
  auto adapter = (*library)->create_adapter("Tarnwick", "Tarnwick");
  if (!adapter) {
    std::fprintf(stderr, "create: %s\n", adapter.error().text.c_str());
    return 1;
  }
  std::ofstream(argv[2]) << "ready\n";
  while (true) ::pause();
}
