#include "service/tunnel/tool_runner.hpp"

#include "lib/text/utf8.hpp"
#include "platform/process/process.hpp"
#include "service/tunnel/adapter_name.hpp"

#include <pthread.h>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarnwick::tunnel {
namespace {

// One-shot channel between the waiting caller and the worker. Shared, so whichever side ends
// last frees it: a worker that outlives its caller still has somewhere to drop its result.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  bool closed = false;  // the worker has finished, with or without a result
  std::optional<std::expected<platform::ProcessResult, std::string>> result;
};

struct Job {
  std::shared_ptr<Channel> channel;
  platform::Places places;  // a copy: the worker may outlive its caller
  std::string program;
  std::vector<std::string> args;
};

void deliver(Channel& channel, std::optional<std::expected<platform::ProcessResult, std::string>> result) {
  {
    std::lock_guard lock(channel.mutex);
    channel.result = std::move(result);
    channel.closed = true;
  }
  channel.ready.notify_all();
}

void* worker_main(void* raw) noexcept {
  std::unique_ptr<Job> job(static_cast<Job*>(raw));
  try {
    auto found = platform::find_trusted_program(job->program, job->places);
    if (!found) {
      deliver(*job->channel, std::unexpected(found.error()));
    } else {
      deliver(*job->channel, platform::run_captured(*found, job->args, job->places.environment));
    }
  } catch (...) {
    // No result to give (allocation failed): the caller sees the channel closed empty.
    try {
      deliver(*job->channel, std::nullopt);
    } catch (...) {
    }
  }
  return nullptr;
}

std::string with_program(std::string_view program, std::string_view cause) {
  std::string out(program);
  out += " : ";
  out += cause;
  return out;
}

}  // namespace

std::string decode_output(std::string_view bytes) {
  return std::string(text::trim_unicode_space(text::decode_lossy(bytes)));
}

namespace detail {

std::expected<CommandOutput, std::string> run_command_within(const platform::Places& places,
                                                             std::string_view program,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds limit) {
  auto channel = std::make_shared<Channel>();
  auto job = std::make_unique<Job>(Job{channel, places, std::string(program), args});

  // A raw detached thread rather than a jthread: a tool that hangs must not hold its caller past
  // the limit, so nobody ever joins the worker. Its bound is its tool's: it ends when the tool
  // has ended and its output is read, and not a moment later. A tool that never ends keeps its
  // worker, one small fixed stack and the channel, until the process ends; the service's stop
  // does not wait for it, as it would wait as long as the tool.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return std::unexpected(with_program(program, "création thread impossible"));
  pthread_attr_setstacksize(&attr, kCommandThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_main, job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(with_program(program, "création thread impossible"));
  job.release();  // the worker owns it now

  std::unique_lock lock(channel->mutex);
  channel->ready.wait_for(lock, limit, [&] { return channel->closed; });
  if (!channel->result) return std::unexpected(with_program(program, "délai dépassé"));
  auto& result = *channel->result;
  if (!result) return std::unexpected(with_program(program, result.error()));
  return CommandOutput{result->exit_code, std::move(result->out), std::move(result->err)};
}

}  // namespace detail

std::expected<CommandOutput, std::string> run_command(const platform::Places& places,
                                                      std::string_view program,
                                                      const std::vector<std::string>& args) {
  return detail::run_command_within(places, program, args, kCommandTimeLimit);
}

namespace {

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

std::vector<std::string> powershell_args(std::string script) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::move(script)};
}

}  // namespace

std::expected<void, std::string> netsh(const platform::Places& places, const service_log::Log& log,
                                       const std::vector<std::string>& args) {
  const std::string joined = join(args);
  log.write("netsh " + joined);
  auto run = run_command(places, "netsh", args);
  if (!run) return std::unexpected(run.error());
  if (run->exit_code == 0) return {};
  return std::unexpected("netsh " + joined + " : " + decode_output(run->stderr_bytes) + " " +
                         decode_output(run->stdout_bytes));
}

std::optional<std::string> default_route_interface(const platform::Places& places) {
  auto run = run_command(places, "powershell",
                         powershell_args("(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object "
                                         "RouteMetric | Select-Object -First 1).InterfaceAlias"));
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string alias = decode_output(run->stdout_bytes);
  if (alias.empty()) return std::nullopt;
  return alias;
}

std::expected<void, std::string> route_present(const platform::Places& places, std::string_view prefix) {
  std::string script = "if (Get-NetRoute -DestinationPrefix '";
  script += prefix;
  script += "' -InterfaceAlias '";
  script += kAdapterName;
  script += "' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }";
  auto run = run_command(places, "powershell", powershell_args(std::move(script)));
  if (!run) return std::unexpected("vérification route : " + run.error());
  if (run->exit_code != 0) {
    return std::unexpected("route " + std::string(prefix) + " absente après configuration");
  }
  return {};
}

}  // namespace tarnwick::tunnel
