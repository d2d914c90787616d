// tarnwick-page-drive: runs one script in the page of a client built with the page driver and
// prints its JSON value. The script is the body of an async function ("return ...", await allowed).
//   tarnwick-page-drive SOCKET SCRIPT                 once: exit 0 with the value, 1 with the error
//   tarnwick-page-drive --until SECONDS SOCKET SCRIPT  again every 200 ms until the value is true
#include <iostream>
#include <optional>
#include <string>

#include "tools/page-drive/page_socket.hpp"

int main(int argc, char** argv) {
  std::optional<double> until;
  int first = 1;
  if (argc == 5 && std::string(argv[1]) == "--until") {
    until = std::stod(argv[2]);
    first = 3;
  } else if (argc != 3) {
    std::cerr << "usage: tarnwick-page-drive [--until SECONDS] SOCKET SCRIPT\n";
    return 2;
  }
  const std::string socket = argv[first], script = argv[first + 1];
  auto last = tarnwick::page_drive::drive(socket, script, until);
  if (!last) {
    std::cerr << "no page at " << socket << "\n";
    return 1;
  }
  if ((*last)["ok"] != true) {
    std::cerr << (*last)["error"].dump() << "\n";
    return 1;
  }
  std::cout << (*last)["value"].dump() << "\n";
  return until && (*last)["value"] != true ? 1 : 0;
}
