/*
 * Talks to the page driver over a Unix stream socket: each exchange connects, sends the script as
 * one JSON string line and reads until a newline or end of stream. drive repeats exchange: without
 * `until` only while nothing listens, for up to 10 s; with `until` every 200 ms until is_true
 * holds or time runs out, keeping the last reply or none.
 */
#include "tools/page-drive/page_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tarnwick::page_drive {

std::expected<nlohmann::json, NoReply> exchange(const std::string& socket, const std::string& script) {
  sockaddr_un address{};
  // sun_path must keep room for the NUL the zeroed address supplies; a longer path counts as no
  // page.
  if (socket.size() >= sizeof address.sun_path) return std::unexpected(NoReply::no_page);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(NoReply::no_page);
  // Becomes connection_ended once connected, so a one-shot drive never resends a script after
  // connecting.
  std::expected<nlohmann::json, NoReply> reply = std::unexpected(NoReply::no_page);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    reply = std::unexpected(NoReply::connection_ended);
    // Dumping the script as a JSON string escapes its newlines, so the single "\n" ends the
    // request.
    const std::string line = nlohmann::json(script).dump() + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      std::string in;
      char buffer[4096];
      ssize_t n = 0;
      while (in.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        in.append(buffer, static_cast<std::size_t>(n));
      }
      // Parsing without exceptions yields a discarded value for cut-off or malformed text, which
      // is not an object and leaves connection_ended.
      nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
      if (value.is_object()) reply = std::move(value);
    }
  }
  ::close(fd);
  return reply;
}

bool is_true(const std::optional<nlohmann::json>& reply) {
  return reply && reply->value("ok", false) && reply->contains("value") && reply->at("value") == true;
}

std::optional<nlohmann::json> drive(const std::string& socket, const std::string& script,
                                    std::optional<double> until) {
  // Without `until` the deadline is 10 s; e.g. --until 2.5 gives 2500 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>((until ? *until : 10) * 1000));
  std::optional<nlohmann::json> last;
  do {
    auto reply = exchange(socket, script);
    last = reply ? std::optional(std::move(*reply)) : std::nullopt;
    // One-shot mode stops at any reply, failure included, and at connection_ended, since the
    // script may have run; only no_page loops.
    if (!until && (reply || reply.error() == NoReply::connection_ended)) break;
    if (is_true(last)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

}  // namespace tarnwick::page_drive
