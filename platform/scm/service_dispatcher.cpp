#include "platform/scm/service_dispatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/errors/os_error.hpp"
#include "platform/scm/channel.hpp"
#include "platform/scm/win32_error.hpp"

namespace tarnwick::platform::scm {
namespace {

struct Dispatcher {
  std::mutex mutex;
  int channel = -1;
  std::string service_name;
  ControlHandler handler;
  bool running = false;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

constexpr std::uint64_t kHandleValue = 0x5c3;

DispatchError error(std::uint32_t code) {
  return DispatchError{code, with_os_error(win32_error_text(code), code)};
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The channel the manager handed over, checked to be one: a number that names an open
// sequenced-packet socket.
int take_channel() {
  const char* value = std::getenv(kChannelEnvironment);
  if (value == nullptr) return -1;
  int fd = -1;
  const std::string_view text(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  ::unsetenv(kChannelEnvironment);  // the service's own children are not services
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::uint32_t deliver(std::string_view control_text, std::string_view event_text) {
  std::uint32_t control = 0;
  std::uint32_t event = 0;
  std::from_chars(control_text.data(), control_text.data() + control_text.size(), control);
  std::from_chars(event_text.data(), event_text.data() + event_text.size(), event);
  ControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  if (!handler) return win32::kErrorServiceCannotAcceptControl;
  return handler(control, event, nullptr);
}

}  // namespace

std::expected<void, DispatchError> start_service_ctrl_dispatcher(std::string_view service_name,
                                                                 ServiceMain service_main) {
  const int channel = take_channel();
  if (channel < 0) return std::unexpected(error(win32::kErrorFailedServiceControllerConnect));

  auto fail = [&](std::uint32_t code) {
    ::close(channel);
    return std::unexpected(error(code));
  };
  if (!send_message(channel, "HELLO " + std::string(service_name)))
    return fail(win32::kErrorFailedServiceControllerConnect);
  const auto start = receive_message(channel);
  if (!start || !start->starts_with("START")) return fail(win32::kErrorFailedServiceControllerConnect);

  std::vector<std::string> arguments;
  std::string_view rest = std::string_view(*start).substr(5);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the separator
    const auto next = rest.find('\0');
    arguments.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next);
  }

  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) return fail(win32::kErrorFailedServiceControllerConnect);
  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().channel = channel;
    dispatcher().service_name = std::string(service_name);
    dispatcher().running = true;
  }

  std::jthread service_thread([&service_main, done, args = std::move(arguments)]() mutable {
    service_main(std::move(args));
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(done, &one, sizeof one);
  });

  bool channel_open = true;
  for (;;) {
    pollfd fds[2] = {{done, POLLIN, 0}, {channel_open ? channel : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    const auto message = receive_message(channel);
    if (!message) {
      // The manager is gone; nobody is left to send controls. The routine still runs to its end.
      channel_open = false;
      continue;
    }
    const auto words = split_words(*message);
    if (words.size() == 4 && words[0] == "CONTROL") {
      const auto result = deliver(words[2], words[3]);
      std::lock_guard lock(dispatcher().mutex);
      send_message(channel, "RESULT " + std::string(words[1]) + " " + std::to_string(result));
    }
  }
  service_thread.join();

  {
    std::lock_guard lock(dispatcher().mutex);
    dispatcher().running = false;
    dispatcher().handler = nullptr;
    dispatcher().channel = -1;
  }
  ::close(done);
  ::close(channel);
  return {};
}

std::expected<StatusHandle, std::uint32_t> register_service_ctrl_handler(std::string_view service_name,
                                                                         ControlHandler handler) {
  std::lock_guard lock(dispatcher().mutex);
  if (!dispatcher().running || !same_name(service_name, dispatcher().service_name)) {
    return std::unexpected(win32::kErrorServiceDoesNotExist);
  }
  dispatcher().handler = std::move(handler);
  return StatusHandle{kHandleValue};
}

bool set_service_status(StatusHandle handle, const ServiceStatus& status) {
  std::lock_guard lock(dispatcher().mutex);
  if (handle.value != kHandleValue || dispatcher().channel < 0) return false;
  return send_message(dispatcher().channel, "STATUS " + format_status(status));
}

}  // namespace tarnwick::platform::scm
