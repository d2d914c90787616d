#include "service/server/connection_threads.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::service {

ConnectionThreads::ConnectionThreads(std::chrono::milliseconds linger, std::size_t burst,
                                     std::function<void()> after_burst)
    : linger_(linger), burst_(burst), after_burst_(std::move(after_burst)) {}

bool ConnectionThreads::run(std::function<void()> job) {
  Threads finished;  // joined outside the lock, which they may still need to return
  try {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    finished.splice(finished.end(), ended_);
    if (!waiting_.empty()) {
      Waiter* waiter = waiting_.back();
      waiting_.pop_back();
      waiter->job = std::move(job);
      waiter->wake.notify_one();
      return true;
    }
    const auto self = running_.emplace(running_.end());
    try {
      // The thread needs the lock before it can look at its own place in the list, which is
      // filled before the lock is let go.
      *self = std::jthread([this, self, first = std::move(job)]() mutable { serve(self, std::move(first)); });
    } catch (...) {
      running_.erase(self);
      throw;
    }
    peak_.rose_to(++alive_);
    return true;
  } catch (...) {
    return false;
  }
}

void ConnectionThreads::close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (Waiter* waiter : waiting_) waiter->wake.notify_one();
  for (;;) {
    thread_ended_.wait(lock, [&] { return !ended_.empty() || running_.empty(); });
    if (ended_.empty()) return;
    Threads finished;
    finished.splice(finished.end(), ended_);
    lock.unlock();
    finished.clear();  // joins them, without the lock they may still need to return
    lock.lock();
  }
}

bool ConnectionThreads::end_thread() {
  --alive_;
  return after_burst_ && peak_.ended(alive_, 1, burst_);
}

std::size_t ConnectionThreads::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void ConnectionThreads::serve(Threads::iterator self, std::function<void()> first) {
  Waiter me;
  std::function<void()> job = std::move(first);
  for (;;) {
    job();
    job = nullptr;  // what the connection held goes now, not when the next one comes
    std::unique_lock lock(mutex_);
    waiting_.push_back(&me);
    // A thread taken off the list always has its job, even when it was handed over at the linger.
    if (!me.wake.wait_for(lock, linger_, [&] { return me.job != nullptr || closing_; }) ||
        me.job == nullptr) {
      std::erase(waiting_, &me);
      const bool last_of_burst = end_thread();
      ended_.splice(ended_.end(), running_, self);
      thread_ended_.notify_all();
      lock.unlock();
      if (last_of_burst) after_burst_();
      return;
    }
    job = std::exchange(me.job, nullptr);
  }
}

}  // namespace tarnwick::service
