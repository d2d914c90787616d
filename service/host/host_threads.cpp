/*
 * Keeps the host's extra threads in a locked list; each body marks its thread ended, later starts
 * join it, and close() stops and joins the rest, never under the mutex.
 */
#include "service/host/host_threads.hpp"

#include <condition_variable>
#include <utility>

namespace tarnwick::service {

bool HostThreads::start(std::function<void(std::stop_token)> body) {
  std::list<Started> finished;  // joined after the lock is let go
  try {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      const auto next = std::next(it);
      // `ended` is set only after the body returns, so joining a spliced thread waits just for its
      // exit.
      if (it->ended.load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    // The entry exists before its thread, so the lambda can bind this element's `ended`; std::list
    // keeps that reference valid through later splices.
    auto& started = threads_.emplace_back();
    try {
      started.thread = std::jthread([&ended = started.ended, work = std::move(body)](std::stop_token stop) {
        work(std::move(stop));
        ended.store(true, std::memory_order_release);
      });
    } catch (...) {
      // No thread could be made: the empty entry goes, and the rethrow reaches the outer catch,
      // which answers false.
      threads_.pop_back();
      throw;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void HostThreads::close() {
  std::list<Started> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.splice(all.end(), threads_);
  }
  // Every stop is asked before any join, so the threads wind down together.
  for (auto& started : all) started.thread.request_stop();
  all.clear();  // joins each
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // wait_for returns the predicate, true when stopped, hence negated.
  return !wake.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
}

}  // namespace tarnwick::service
