#include "service/tunnel/loop_waits.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <asio/use_awaitable.hpp>

namespace tarnwick::tunnel {

WaitSet::WaitSet(const LoopExecutor& executor, Joined joined)
    : fd_(::epoll_create1(EPOLL_CLOEXEC)), joined_(joined), descriptor_(executor) {
  // A set that cannot join fails its first wait, as it would each time when joined per wait.
  asio::error_code ignored;
  if (joined_ == Joined::for_good && fd_.valid()) descriptor_.assign(fd_.get(), ignored);
}

// asio gives the descriptor back here, and fd_ closes it once this body has run; left with asio,
// it would be closed twice.
WaitSet::~WaitSet() {
  if (descriptor_.is_open()) descriptor_.release();
}

bool WaitSet::add(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  return fd_.valid() && fd >= 0 && ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

asio::awaitable<void> WaitSet::wait() {
  if (!descriptor_.is_open()) {
    asio::error_code ec;
    descriptor_.assign(fd_.get(), ec);
    if (ec) throw asio::system_error(ec);
  }
  co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  if (joined_ == Joined::while_waiting) descriptor_.release();
}

TickTimer::TickTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

void TickTimer::arm(std::chrono::steady_clock::time_point tick) {
  if (is_armed_ && tick == armed_) return;
  // The steady clock is CLOCK_MONOTONIC.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(since_epoch % 1000000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  is_armed_ = ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0;
  armed_ = tick;
}

}  // namespace tarnwick::tunnel
