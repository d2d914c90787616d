#include "lib/webview/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tarnwick::webview {
namespace {

// Tasks only await, so one thread per core serves them; two at least, so that one task's
// synchronous stretch never stalls every other.
std::size_t worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// Local blocking jobs wait on the service for up to 90 s each; the page has at most a connect, a
// disconnect, the status poll and the start-up check in flight, so 16 leave ample room without a
// thread per job.
constexpr std::size_t kBlockingThreads = 16;
// Remote exchanges last up to their 15-second time-out; the page starts a few at a time, so 16 let
// even a burst of them all wait at once.
constexpr std::size_t kRemoteThreads = 16;

}  // namespace

Runtime::Runtime() : workers_(worker_count()), blocking_(kBlockingThreads), remote_(kRemoteThreads) {}

Runtime::~Runtime() {
  remote_.join();
  blocking_.join();
  workers_.join();
}

void RuntimeRelease::operator()(Runtime* runtime) const {
  if (runtime == nullptr) return;
  if (!runtime->owns_this_thread()) {
    delete runtime;
    return;
  }
  // Detached: nobody is left to wait for a runtime whose last user ended on its own thread.
  std::thread([runtime] { delete runtime; }).detach();
}

}  // namespace tarnwick::webview
