#include "platform/tools/sc/power_watch.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <system_error>

namespace tarnwick::sc {
namespace {

constexpr const char* kLoginManager = "org.freedesktop.login1";
constexpr const char* kLoginManagerPath = "/org/freedesktop/login1";
constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The boot-time clock runs on while the machine sleeps; the monotonic clock stands still.
std::chrono::nanoseconds time_asleep() { return clock_now(CLOCK_BOOTTIME) - clock_now(CLOCK_MONOTONIC); }

// A real-time timer set beyond any date, so that it never expires, and cancelled, which makes it
// readable, whenever the real-time clock jumps: a resume is such a jump to the kernel, as is a
// clock set by hand, which the clocks then tell apart.
platform::Descriptor open_clock_jump_timer() {
  platform::Descriptor timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer.valid()) return timer;
  itimerspec never{};
  never.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0)
    return platform::Descriptor();
  return timer;
}

GSource* attach_readable(GMainContext* context, int fd, GUnixFDSourceFunc callback, gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(callback), data, nullptr);
  g_source_attach(source, context);
  return source;
}

}  // namespace

struct PowerWatch::Loop {
  explicit Loop(PowerWatch& owner) : watch(owner) {}
  ~Loop() {
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
    // A connection still being made finishes on GLib's thread and is never handed to us.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    for (GSource* source : sources) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  PowerWatch& watch;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  std::vector<GSource*> sources;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

std::unique_ptr<PowerWatch> PowerWatch::start() { return start_on({open_clock_jump_timer(), time_asleep}); }

std::unique_ptr<PowerWatch> PowerWatch::start_on(Clocks clocks) {
  platform::Descriptor ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  platform::Descriptor stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!ready.valid() || !stop.valid()) return nullptr;
  try {
    return std::unique_ptr<PowerWatch>(new PowerWatch(std::move(ready), std::move(stop), std::move(clocks)));
  } catch (const std::system_error&) {
    return nullptr;  // no thread
  }
}

PowerWatch::PowerWatch(platform::Descriptor ready, platform::Descriptor stop, Clocks clocks)
    : ready_(std::move(ready)),
      stop_(std::move(stop)),
      clocks_(std::move(clocks)),
      detector_(clocks_.time_asleep()),
      thread_([this] { run(); }) {}

PowerWatch::~PowerWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
}

std::vector<std::uint32_t> PowerWatch::take() {
  std::lock_guard lock(mutex_);
  std::uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(ready_.get(), &count, sizeof count);
  return std::exchange(events_, {});
}

void PowerWatch::tell(std::optional<std::uint32_t> event) {
  if (!event) return;
  std::lock_guard lock(mutex_);
  events_.push_back(*event);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(ready_.get(), &one, sizeof one);
}

void PowerWatch::on_clock_jump() {
  std::uint64_t expirations = 0;
  // ECANCELED is the jump itself, and reading it rearms the timer.
  [[maybe_unused]] const auto read = ::read(clocks_.jumps.get(), &expirations, sizeof expirations);
  tell(detector_.on_clocks(clocks_.time_asleep()));
}

void PowerWatch::on_sleep_signal(bool going_to_sleep) {
  tell(detector_.on_sleep_signal(going_to_sleep, clocks_.time_asleep()));
}

void PowerWatch::run() {
  Loop loop(*this);
  g_main_context_push_thread_default(loop.context);
  loop.sources.push_back(attach_readable(
      loop.context, stop_.get(),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.loop));
  if (clocks_.jumps.valid()) {
    loop.sources.push_back(attach_readable(
        loop.context, clocks_.jumps.get(),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<PowerWatch*>(data)->on_clock_jump();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  connect_to_login_manager(loop);
  g_main_loop_run(loop.loop);
  g_main_context_pop_thread_default(loop.context);
}

// Without a bus (none on this machine, or one that refuses us) the clocks alone tell of resumes.
void PowerWatch::connect_to_login_manager(Loop& loop) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_error_free(error);
    return;
  }
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address, flags, nullptr, loop.cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto& connected = *static_cast<Loop*>(data);
        connected.bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        if (connected.bus == nullptr) return;
        g_dbus_connection_set_exit_on_close(connected.bus, FALSE);
        // The login manager's own signal alone: the bus names each signal's sender, and only the
        // owner of the login manager's name sends as it.
        connected.subscription = g_dbus_connection_signal_subscribe(
            connected.bus, kLoginManager, kLoginManagerInterface, "PrepareForSleep", kLoginManagerPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer watch) {
              if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
              gboolean going_to_sleep = FALSE;
              g_variant_get(parameters, "(b)", &going_to_sleep);
              static_cast<PowerWatch*>(watch)->on_sleep_signal(going_to_sleep != FALSE);
            },
            &connected.watch, nullptr);
      },
      &loop);
  g_free(address);
}

}  // namespace tarnwick::sc
