/*
 * Runs a context builder on a pthread of its own with kContextStack bytes of stack, then waits for
 * it. A job struct on the caller's stack carries the builder in and the result out, and the join
 * orders the thread's write before this thread reads it.
 */
#include "client/shell/context_thread.hpp"

#include <pthread.h>

#include <utility>

#include "platform/errors/os_error.hpp"

namespace tarnwick::shell {
namespace {

struct ContextJob {
  const std::function<std::expected<webview::Context, std::string>()>* build = nullptr;
  // Starts as an error so the field holds a valid value before the thread assigns the real result.
  std::expected<webview::Context, std::string> context = std::unexpected(std::string());
};

void* build_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->context = (*job->build)();
  return nullptr;
}

}  // namespace

std::expected<webview::Context, int> build_context_on_thread(
    const std::function<std::expected<webview::Context, std::string>()>& build, std::ostream& errors) {
  ContextJob job;
  job.build = &build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  // A thread is made only if the stack size was accepted; otherwise rc keeps that failure and is
  // reported below.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errors << "unable to create thread with 8MiB stack: " << platform::system_error_text(rc) << std::endl;
    return std::unexpected(kContextExitCode);
  }
  pthread_setname_np(thread, "tw-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    errors << "the generated application context failed during its creation" << std::endl;
    errors << "cause : " << job.context.error() << std::endl;
    return std::unexpected(kContextExitCode);
  }
  return std::move(*job.context);
}

}  // namespace tarnwick::shell
