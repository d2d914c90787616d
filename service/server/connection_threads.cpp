#include "service/server/connection_threads.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tarnwick::ipc {

ConnectionThreads::ConnectionThreads(std::chrono::milliseconds linger, std::size_t burst,
                                     std::function<void()> after_burst)
    : state_(std::make_shared<State>()) {
  state_->linger = linger;
  state_->burst = burst;
  state_->after_burst = std::move(after_burst);
}

bool ConnectionThreads::run(std::function<void()> job) {
  try {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->waiting.empty()) {
        Waiter* waiter = state_->waiting.back();
        state_->waiting.pop_back();
        waiter->job = std::move(job);
        waiter->wake.notify_one();
        return true;
      }
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->peak.rose_to(++state_->alive);
    }
    try {
      // Detached: nobody waits for a connection; each one ends by its own deadline, and its
      // thread a linger later. The state is shared, so a thread may outlive this object.
      std::thread([state = state_, first = std::move(job)]() mutable {
        serve(state, std::move(first));
      }).detach();
    } catch (...) {
      std::lock_guard lock(state_->mutex);
      --state_->alive;
      throw;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool ConnectionThreads::end_thread(State& state) {
  --state.alive;
  return state.after_burst && state.peak.ended(state.alive, 1, state.burst);
}

std::size_t ConnectionThreads::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void ConnectionThreads::serve(const std::shared_ptr<State>& state, std::function<void()> first) {
  Waiter me;
  std::function<void()> job = std::move(first);
  for (;;) {
    job();
    job = nullptr;  // what the connection held goes now, not when the next one comes
    std::unique_lock lock(state->mutex);
    state->waiting.push_back(&me);
    // A thread taken off the list always has its job, even when it was handed over at the linger.
    if (!me.wake.wait_for(lock, state->linger, [&] { return me.job != nullptr; })) {
      std::erase(state->waiting, &me);
      const bool last_of_burst = end_thread(*state);
      lock.unlock();
      if (last_of_burst) state->after_burst();
      return;
    }
    job = std::exchange(me.job, nullptr);
  }
}

}  // namespace tarnwick::ipc
