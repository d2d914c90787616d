#include "client/service_link/request_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <tuple>

#include "client/service_link/endpoint.hpp"
#include "lib/text/utf8.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/random/random.hpp"
#include "platform/sockets/connection_owner.hpp"
#include "protocol/line_reader.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::service_link {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenLength = 2 * kTokenBytes;
constexpr auto kConnectAttempt = 300ms;
constexpr auto kConnectPause = 100ms;

// The token file as the service reads it: one it would not take (another user's, say, reached by a
// link) fails here too, so that a fresh token is made in its place rather than refused for ever.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto content = platform::read_own_file(path, ::geteuid());
  if (!content) return std::unexpected(platform::os_error_text(content.error()));
  if (text::utf8_fault(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

// Leaves the token readable by the service and its owner only (see the icacls stand-in).
// Whether icacls runs or succeeds is not looked at: the token is usable either way.
void restrict_token_file(const platform::Places& places, const std::filesystem::path& path) {
  const auto icacls = platform::find_program("icacls", places);
  if (!icacls) return;
  (void)platform::run_captured(
      *icacls, {path.string(), "/inheritance:r", "/grant:r", "SYSTEM:(R)", "*S-1-5-32-545:(R)"});
}

// A token of full length in the file, written by this or another client.
std::optional<std::string> complete_token(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  const auto trimmed = tarnwick::text::trim_unicode_space(*text);
  if (trimmed.size() != kTokenLength) return std::nullopt;
  return std::string(trimmed);
}

// Puts `token` in place and answers the token the file then holds. Where nothing is there, the
// token of another client that gets there first is kept and answered instead, so that no client
// ever sends a token that was overwritten; what is there but cannot be read is replaced.
std::optional<std::string> place_token(const platform::Places& places, const std::filesystem::path& path,
                                       const std::string& token) {
  auto placed = platform::replace_file(path, token, platform::Existing::keep);
  if (!placed && placed.error() == EEXIST) {
    if (auto theirs = complete_token(path)) return theirs;
    placed = platform::replace_file(path, token, platform::Existing::replace);
  }
  if (!placed) return std::nullopt;
  restrict_token_file(places, path);
  return token;
}

// Whole milliseconds, a started one counted whole; zero or less is refused, as no time-out at
// all would make the socket wait forever.
std::expected<timeval, std::string> receive_timeout(std::chrono::nanoseconds timeout) {
  if (timeout <= 0ns) return std::unexpected(std::string("cannot set a 0 duration timeout"));
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  timeval tv{};
  const auto seconds = ms / 1000;
  tv.tv_sec = seconds > INT_MAX ? INT_MAX : static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// The reply line, each read within the request's time-out; a signal that interrupts a read leaves
// it only the time left, so a caller under a stream of signals still has its answer in time.
std::expected<std::string, std::string> read_reply_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  if (const auto read =
          request_protocol::read_line(fd, line, kMaxReplyLine, request_protocol::EachReadWithin{timeout});
      !read) {
    switch (read.error().fault) {
      case request_protocol::LineFault::timed_out:
        return std::unexpected(std::string(failure::kServiceTimeout));
      case request_protocol::LineFault::too_long:
        return std::unexpected("réponse : ligne de plus de " + std::to_string(kMaxReplyLine) + " octets");
      case request_protocol::LineFault::failed:
        return std::unexpected("lecture : " + platform::os_error_text(read.error().error));
    }
  }
  return line;
}

}  // namespace

std::filesystem::path token_file_path(const platform::Places& places) {
  if (const auto account = platform::account_of(::geteuid()))
    return profile::request_token_file(places, *account);
  return profile::request_token_place();
}

std::expected<std::string, std::string> read_token(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected("jeton IPC : " + text.error());
  return std::string(tarnwick::text::trim_unicode_space(*text));
}

std::expected<std::string, std::string> ensure_token(const platform::Places& places,
                                                     const std::filesystem::path& path) {
  // Another thread or process may have written it since the caller's read.
  if (auto token = complete_token(path)) return std::move(*token);
  std::array<std::byte, kTokenBytes> bytes{};
  if (platform::random_bytes(bytes)) {
    std::string token;
    token.reserve(kTokenLength);
    to_hex(bytes, token);
    if (path.has_parent_path()) (void)platform::make_folders(path.parent_path(), profile::kClientFolderMode);
    if (auto placed = place_token(places, path, token)) return std::move(*placed);
  }
  // Normally the file is there but cannot be read: its error is the one to report.
  return read_token(path);
}

void to_hex(std::span<const std::byte> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::byte b : bytes) {
    const auto value = std::to_integer<unsigned>(b);
    out.push_back(kDigits[value >> 4]);
    out.push_back(kDigits[value & 0xF]);
  }
}

std::expected<platform::Descriptor, std::string> connect_to_service(const sockaddr_in& endpoint,
                                                                    std::chrono::milliseconds attempt) {
  const auto until = std::chrono::steady_clock::now() + attempt;
  auto connected = connect_attempt(endpoint, attempt);
  if (!connected) return connected;
  constexpr uid_t kServiceAccount = 0;
  if (platform::server_owner(connected->get()) == kServiceAccount) return connected;
  connected->close();  // before anything is sent
  std::this_thread::sleep_until(until);
  return std::unexpected(std::string(kPortOfAnotherAccount));
}

std::expected<request_protocol::Response, std::string> send_request(const platform::Places& places,
                                                                    const request_protocol::Request& request,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::string* unreachable_cause) {
  const auto path = token_file_path(places);
  auto token = read_token(path);
  if (!token) token = ensure_token(places, path);
  if (!token) return std::unexpected(token.error());

  const auto endpoint = service_endpoint();
  if (!endpoint) return std::unexpected("adresse : " + endpoint.error());

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::Descriptor socket;
  for (;;) {
    // The first attempt always runs, and always for its whole length.
    auto connected = connect_to_service(*endpoint, kConnectAttempt);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (unreachable_cause != nullptr && connected.error() == kPortOfAnotherAccount)
        *unreachable_cause = connected.error();
      return std::unexpected(std::string(failure::kServiceUnavailable));
    }
    std::this_thread::sleep_for(kConnectPause);
  }

  const auto tv = receive_timeout(timeout);
  if (!tv) return std::unexpected("timeout lecture : " + tv.error());
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &*tv, sizeof *tv) != 0) {
    return std::unexpected("timeout lecture : " + platform::os_error_text(errno));
  }

  const auto line = request_protocol::write_request_line(*token, request);
  if (!line) return std::unexpected("écriture : " + line.error());
  if (auto sent = platform::send_all(socket.get(), *line); !sent)
    return std::unexpected("écriture : " + platform::os_error_text(sent.error()));

  const auto reply = read_reply_line(socket.get(), std::chrono::ceil<std::chrono::milliseconds>(timeout));
  if (!reply) return std::unexpected(reply.error());
  auto response = request_protocol::parse_response(*reply);
  if (!response) return std::unexpected("réponse : " + response.error());
  return response;
}

}  // namespace tarnwick::service_link
