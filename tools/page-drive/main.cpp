// tarnwick-page-drive: runs one script in the page of a client built with the page driver and
// prints its JSON value. The script is the body of an async function ("return ...", await allowed).
//   tarnwick-page-drive SOCKET SCRIPT                 once: exit 0 with the value, 1 with the error
//   tarnwick-page-drive --until SECONDS SOCKET SCRIPT  again every 200 ms until the value is true
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

// One exchange; none when the socket is not there yet or the connection broke.
std::optional<json> exchange(const std::string& path, const std::string& script) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<json> reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = json(script).dump() + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      std::string in;
      char buffer[4096];
      ssize_t n = 0;
      while (in.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        in.append(buffer, static_cast<std::size_t>(n));
      }
      json value = json::parse(in, nullptr, false);
      if (value.is_object()) reply = std::move(value);
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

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
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>((until ? *until : 10) * 1000));
  std::optional<json> last;
  do {
    last = exchange(socket, script);
    if (last && !until) break;
    if (last && (*last)["ok"] == true && (*last)["value"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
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
