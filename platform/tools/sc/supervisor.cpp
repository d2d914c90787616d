/*
 * Starts a service program under a detached supervisor process and lets later commands query or
 * control it through the service's folder. start_service takes the folder's lock, forks twice, and
 * waits on a pipe for the supervisor's first line, which is either OK or FAIL with a code. The
 * supervisor spawns the program with one end of a socket pair on descriptor 3 and gives it up to
 * 30 seconds to send HELLO. It then polls that channel, a control socket in the folder and the
 * power watch in one loop, and at most one client's control is outstanding at a time. Each STATUS
 * the program sends is appended to the history and written as the current status. send_control
 * writes a control line to the socket and parses the reply, while query_status reads the recorded
 * status and corrects it when no process is alive.
 */
#include "platform/tools/sc/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/files/files.hpp"
#include "platform/scm/channel.hpp"
#include "platform/scm/win32_error.hpp"
#include "platform/tools/sc/command_line.hpp"
#include "platform/tools/sc/power_watch.hpp"

namespace tarnwick::sc {
namespace scm = platform::scm;
namespace win32 = platform::win32;
namespace {

using steady = std::chrono::steady_clock;

// How long the manager waits for a new service's dispatcher and for a handler's answer, as on
// Windows.
constexpr auto kServiceResponseTime = std::chrono::seconds(30);
// The descriptor number the service program finds its channel on, named to it in its environment.
constexpr int kChannelFd = 3;

// The control socket's address below the service's folder, reached through its descriptor: a path
// of any length, and the folder that was opened rather than whatever its name leads to now.
bool make_address(int dir_fd, sockaddr_un& out) {
  // Going through the folder's descriptor under /proc keeps the path short whatever the folder's
  // own path is; for descriptor 5 it begins /proc/self/fd/5/.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + scm::kControlSocket;
  out.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the array is refused
  // too.
  if (path.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads one byte at a time so nothing past the newline is taken from the descriptor. Returns true
// only for a complete line, with the newline dropped. End of file, a read error, or limit bytes
// without a newline give false, and what was read so far stays in line.
bool read_line(int fd, std::string& line, std::size_t limit) {
  char c = 0;
  while (line.size() < limit) {
    const ssize_t n = ::read(fd, &c, 1);
    // An interrupted read is retried rather than ending the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// A reader that has gone misses its answer; nothing else is owed to it.
void write_text(int fd, std::string_view text) { (void)platform::write_all(fd, text); }

// The reply a control client gets: the code, the PID and the formatted status on one line, which
// parse_reply reads back.
std::string reply_text(std::uint32_t code, const scm::CurrentStatus& current) {
  return std::to_string(code) + " " + std::to_string(current.pid) + " " + scm::format_status(current.status) +
         "\n";
}

// Reverses reply_text: the first two space-separated fields must be decimal numbers filling their
// whole field, and the rest must parse as a status. For "0 1234 " followed by a status, code
// becomes 0 and the PID 1234; a missing space or a stray character in either number gives nullopt.
std::optional<scm::CurrentStatus> parse_reply(std::string_view text, std::uint32_t& code) {
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + first, code);
  if (ec != std::errc() || p != text.data() + first) return std::nullopt;
  text.remove_prefix(first + 1);
  const auto second = text.find(' ');
  if (second == std::string_view::npos) return std::nullopt;
  scm::CurrentStatus current;
  const auto [q, ec2] = std::from_chars(text.data(), text.data() + second, current.pid);
  if (ec2 != std::errc() || q != text.data() + second) return std::nullopt;
  const auto status = scm::parse_status(text.substr(second + 1));
  if (!status) return std::nullopt;
  current.status = *status;
  return current;
}

// Maps a posix_spawn error to the code the starter reports: a missing file or path component gives
// file-not-found, a permission error gives access denied, and anything else gives the
// request-timeout code.
std::uint32_t spawn_error_code(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return win32::kErrorFileNotFound;
    case EACCES:
    case EPERM: return win32::kErrorAccessDenied;
    default: return win32::kErrorServiceRequestTimeout;
  }
}

// The control mask bit a control needs before the manager passes it on.
std::uint32_t required_accept(std::uint32_t control) {
  switch (control) {
    case scm::kControlStop: return scm::kAcceptStop;
    case scm::kControlPause:
    case scm::kControlContinue: return scm::kAcceptPauseContinue;
    case scm::kControlShutdown: return scm::kAcceptShutdown;
    case scm::kControlPowerEvent: return scm::kAcceptPowerEvent;
    case scm::kControlPreshutdown: return scm::kAcceptPreshutdown;
    // Controls with no listed bit need none, so refusal lets them through once the service runs.
    default: return 0;
  }
}

// Everything the supervisor process does; never returns.
class Supervisor {
 public:
  Supervisor(const ServiceFolder& folder, int lock_fd, int ready_fd, std::vector<std::string> argv,
             std::vector<std::string> start_arguments, std::vector<std::string> environment)
      : dir_(folder.path),
        dir_fd_(folder.fd),
        lock_fd_(lock_fd),
        ready_fd_(ready_fd),
        argv_(std::move(argv)),
        start_arguments_(std::move(start_arguments)),
        environment_(std::move(environment)) {}

  // Order matters: inherited descriptors are closed before any new one is opened, the listener
  // exists before the program can be sent controls, and the start-pending status with its PID is
  // written only once the spawn has succeeded. Any failure before the spawn ends in
  // finish_without_process, which sends FAIL to the starter.
  [[noreturn]] void run() {
    detach_from_caller();
    if (!open_listener()) finish_without_process(win32::kErrorAccessDenied);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      finish_without_process(win32::kErrorServiceRequestTimeout);
    }
    channel_ = pair[0];
    // Moving the service end to descriptor 10 or above keeps it from already being descriptor 3,
    // so the spawn's dup2 onto 3 makes a real copy, one without close-on-exec.
    const int service_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    const int spawned = spawn(service_end);
    ::close(service_end);
    if (spawned != 0) finish_without_process(spawn_error_code(spawned));

    current_.pid = pid_;
    current_.status = scm::ServiceStatus{};
    current_.status.current_state = scm::kServiceStartPending;
    scm::write_current_status(dir_fd_, current_);
    // From here the program has the service response time to send HELLO, or serve kills it.
    hello_deadline_ = steady::now() + kServiceResponseTime;
    // A null watch only means no power events; serve polls -1 in its place.
    power_watch_ = PowerWatch::start();

    serve();
    finish();
  }

 private:
  // Ignoring SIGPIPE turns a write to a client or starter that has gone into an error, instead of
  // a signal that ends the supervisor.
  void detach_from_caller() {
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    if (::chdir("/") != 0) {
      // The root always exists; nothing depends on the folder.
    }
    // Standard input, output and error become /dev/null; the /dev/null descriptor itself, if it
    // lands above 2, is closed along with the rest below.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    // Keep nothing of the caller's: a captured output pipe held open here would keep the caller
    // waiting for its end.
    std::vector<int> inherited;
    // Descriptors are collected first and closed only after the listing is done, so the directory
    // is not changed under readdir. The listing's own descriptor, the lock, the ready pipe and the
    // folder are kept.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(fds)) {
        int fd = -1;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2 &&
            fd != lock_fd_ && fd != ready_fd_ && fd != dir_fd_ && fd != ::dirfd(fds)) {
          inherited.push_back(fd);
        }
      }
      ::closedir(fds);
    }
    for (const int fd : inherited) ::close(fd);
  }

  bool open_listener() {
    // A leftover of a supervisor that was killed; the lock is ours.
    ::unlinkat(dir_fd_, scm::kControlSocket, 0);
    sockaddr_un address{};
    if (!make_address(dir_fd_, address)) return false;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    // The socket file is created under umask 077, so only its owner can connect; send_control
    // reads EACCES as that refusal.
    const mode_t old = ::umask(077);  // only the owner may send controls
    const bool bound = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    return bound && ::listen(listener_, 16) == 0;
  }

  // Returns 0 and sets pid_ on success; otherwise it returns the posix_spawn error, which
  // spawn_error_code turns into a service code.
  int spawn(int service_end) {
    // The environment recorded with the service, never that of whoever ran `sc start`.
    std::vector<std::string> environment;
    // Any recorded channel variable is dropped and replaced, so the program sees exactly one,
    // naming descriptor 3.
    const std::string prefix = std::string(scm::kChannelEnvironment) + "=";
    for (const auto& entry : environment_) {
      if (!entry.starts_with(prefix)) environment.push_back(entry);
    }
    environment.push_back(prefix + std::to_string(kChannelFd));
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, service_end, kChannelFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The program starts with no blocked signals and with SIGPIPE back at its default: the
    // supervisor ignores SIGPIPE, and an ignored disposition would otherwise carry across exec.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // argv[0] is used as the path as it stands, since posix_spawn does not search PATH.
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result == 0) pid_ = pid;
    return result;
  }

  // Writes at most once: the pipe is closed and forgotten afterwards, so start_service gets a
  // single line and then end of file.
  void notify_starter(std::string_view text) {
    if (ready_fd_ < 0) return;
    write_text(ready_fd_, text);
    ::close(ready_fd_);
    ready_fd_ = -1;
  }

  void serve() {
    for (;;) {
      const auto now = steady::now();
      // The kill happens only once, because the deadline is pushed to the maximum. The program's
      // end then closes the channel, and finish reports the stored timeout code.
      if (!hello_ && now >= hello_deadline_) {
        ::kill(pid_, SIGKILL);
        start_failure_ = win32::kErrorServiceRequestTimeout;
        hello_deadline_ = steady::time_point::max();
      }
      if (pending_client_ >= 0 && now >= pending_deadline_)
        answer_pending(win32::kErrorServiceRequestTimeout);

      auto next = hello_ ? steady::time_point::max() : hello_deadline_;
      if (pending_client_ >= 0) next = std::min(next, pending_deadline_);
      int timeout = -1;
      if (next != steady::time_point::max()) {
        // poll takes whole milliseconds, so truncating and adding one keeps it from waking just
        // before the deadline. With 1.5 ms left the timeout is 2 ms; a deadline already passed
        // gives 0.
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
      }
      // The listener is left out while a control is pending, so later clients wait in the listen
      // backlog until that answer is sent.
      pollfd fds[3] = {{channel_, POLLIN, 0},
                       {pending_client_ < 0 ? listener_ : -1, POLLIN, 0},
                       {power_watch_ ? power_watch_->ready_fd() : -1, POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        // Any other poll failure ends serving, and finish then waits for the program.
        return;
      }
      if (fds[0].revents != 0) {
        const auto message = scm::receive_message(channel_);
        if (!message) return;  // the service program has ended
        on_message(*message);
      }
      if (fds[1].revents != 0) on_client();
      if (fds[2].revents != 0) {
        for (const auto event : power_watch_->take()) on_power_event(event);
      }
    }
  }

  // As the platform's manager does, only to a running service that accepts power events; its
  // answer is nobody's to read.
  void on_power_event(std::uint32_t event) {
    // A power event gets an id of its own but does not set pending_id_, so its RESULT never
    // matches a pending client and is dropped.
    if (refusal(scm::kControlPowerEvent) != 0) return;
    send_control_message(++last_id_, scm::kControlPowerEvent, event);
  }

  void send_control_message(std::uint64_t id, std::uint32_t control, std::uint32_t event) {
    scm::send_message(channel_, "CONTROL " + std::to_string(id) + " " + std::to_string(control) + " " +
                                    std::to_string(event));
  }

  void on_message(std::string_view message) {
    const auto words = scm::split_words(message);
    if (words.empty()) return;
    // Only the first HELLO counts. START carries the start arguments, beginning with the service
    // name, each after a NUL byte so that an argument may hold spaces.
    if (words[0] == "HELLO" && !hello_) {
      hello_ = true;
      std::string start = "START";
      for (const auto& argument : start_arguments_) {
        start += '\0';
        start += argument;
      }
      scm::send_message(channel_, start);
      notify_starter("OK\n");
    } else if (words[0] == "STATUS") {
      // Skips "STATUS " (seven characters) and parses the rest; a malformed status is ignored and
      // changes nothing.
      const auto status = scm::parse_status(message.substr(7));
      if (!status) return;
      current_.status = *status;
      // A stopped service has no process as the manager reports it, even while the program is
      // still on its way out: a query right after STOPPED must not show the old PID.
      if (status->current_state == scm::kServiceStopped) current_.pid = 0;
      // Controls are refused until the program has reported at least one status.
      reported_ = true;
      // History first: whoever reads a state from a query finds it in the history already.
      append_history(*status);
      scm::write_current_status(dir_fd_, current_);
    } else if (words[0] == "RESULT" && words.size() == 3 && pending_client_ >= 0 &&
               words[1] == std::to_string(pending_id_)) {
      std::uint32_t result = 0;
      // A result that does not parse leaves 0.
      std::from_chars(words[2].data(), words[2].data() + words[2].size(), result);
      answer_pending(result);
    }
  }

  void append_history(const scm::ServiceStatus& status) const {
    const auto file =
        platform::open_at(dir_fd_, scm::kStatusHistory,
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, scm::kRecordMode);
    if (file) write_text(file->get(), scm::format_status(status) + "\n");
  }

  void on_client() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only root or the supervisor's own effective user may send controls; anyone else gets access
    // denied along with the current status.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
      write_text(client, reply_text(win32::kErrorAccessDenied, current_));
      ::close(client);
      return;
    }
    // Accepting and reading happen inline in the loop, so this 5-second receive timeout bounds how
    // long a silent client holds up the supervisor.
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    std::uint32_t control = 0;
    std::uint32_t event = 0;
    const auto words =
        read_line(client, line, 256) ? scm::split_words(line) : std::vector<std::string_view>{};
    // Anything other than "control" followed by two numbers, including a line over 256 bytes or
    // one not finished in time, is answered with invalid parameter.
    if (words.size() != 3 || words[0] != "control" ||
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), control).ec != std::errc() ||
        std::from_chars(words[2].data(), words[2].data() + words[2].size(), event).ec != std::errc()) {
      write_text(client, reply_text(win32::kErrorInvalidParameter, current_));
      ::close(client);
      return;
    }
    const std::uint32_t refused = refusal(control);
    if (refused != 0) {
      write_text(client, reply_text(refused, current_));
      ::close(client);
      return;
    }
    // The client stays open until a matching RESULT, the response deadline or the program's end
    // answers it.
    pending_client_ = client;
    pending_id_ = ++last_id_;
    pending_deadline_ = steady::now() + kServiceResponseTime;
    send_control_message(pending_id_, control, event);
  }

  std::uint32_t refusal(std::uint32_t control) const {
    // Checked in order: no HELLO or no status yet, then stopped, then the accept mask. A STOP sent
    // to a running service whose mask lacks the stop bit gets invalid service control.
    if (!hello_ || !reported_) return win32::kErrorServiceCannotAcceptControl;
    if (current_.status.current_state == scm::kServiceStopped) return win32::kErrorServiceNotActive;
    const auto needed = required_accept(control);
    if (needed != 0 && (current_.status.controls_accepted & needed) == 0)
      return win32::kErrorInvalidServiceControl;
    return 0;
  }

  void answer_pending(std::uint32_t code) {
    write_text(pending_client_, reply_text(code, current_));
    ::close(pending_client_);
    pending_client_ = -1;
  }

  [[noreturn]] void finish() {
    int wait_status = 0;
    // Blocks until the program exits, retrying on signals; serve can also return after a poll
    // failure, while the program still runs.
    while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (pending_client_ >= 0) answer_pending(win32::kErrorServiceNotActive);
    // Without HELLO the start failed, and the starter still waiting on the pipe gets either the
    // timeout code from the kill or process aborted.
    if (!hello_) {
      const auto code = start_failure_ != 0 ? start_failure_ : win32::kErrorProcessAborted;
      current_.status = scm::ServiceStatus{};
      current_.status.win32_exit_code = code;
      notify_starter("FAIL " + std::to_string(code) + "\n");
    } else if (current_.status.current_state != scm::kServiceStopped) {
      // The program ended without reporting that it stopped.
      current_.status = scm::ServiceStatus{};
      current_.status.win32_exit_code = win32::kErrorProcessAborted;
    }
    // The PID is set to 0 at the end in every case, so later queries see no process.
    current_.pid = 0;
    scm::write_current_status(dir_fd_, current_);
    close_down();
  }

  [[noreturn]] void finish_without_process(std::uint32_t code) {
    current_.pid = 0;
    current_.status = scm::ServiceStatus{};
    current_.status.win32_exit_code = code;
    scm::write_current_status(dir_fd_, current_);
    notify_starter("FAIL " + std::to_string(code) + "\n");
    close_down();
  }

  // Resetting the watch ends its thread and waits for it before the process leaves; _exit then
  // skips exit handlers, and the lock is released with the process's descriptors.
  [[noreturn]] void close_down() {
    power_watch_.reset();
    ::unlinkat(dir_fd_, scm::kControlSocket, 0);
    struct stat mark {};
    // A delete-pending mark makes the supervisor remove the whole folder once the service has
    // ended, ignoring any errors.
    if (::fstatat(dir_fd_, scm::kDeletePending, &mark, AT_SYMLINK_NOFOLLOW) == 0) {
      // The folder's path was checked before the start to be root's all the way up: nobody else
      // can have turned it elsewhere since.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    ::_exit(0);
  }

  std::filesystem::path dir_;
  int dir_fd_;
  int lock_fd_;
  int ready_fd_;
  std::vector<std::string> argv_;
  std::vector<std::string> start_arguments_;
  std::vector<std::string> environment_;
  int listener_ = -1;
  int channel_ = -1;
  pid_t pid_ = 0;
  // Set by the first HELLO; until then the start deadline runs and controls are refused.
  bool hello_ = false;
  bool reported_ = false;
  // The start failure code kept for finish, set when the HELLO deadline kills the program.
  std::uint32_t start_failure_ = 0;
  steady::time_point hello_deadline_{};
  scm::CurrentStatus current_;
  // The one client waiting for a control's answer, or -1 when there is none.
  int pending_client_ = -1;
  std::uint64_t pending_id_ = 0;
  // Client controls and power events share these ids, so each control message sent has a distinct
  // id.
  std::uint64_t last_id_ = 0;
  steady::time_point pending_deadline_{};
  std::unique_ptr<PowerWatch> power_watch_;
};

}  // namespace

// The lock is taken without blocking, so a second start while a supervisor holds it gets
// service-already-running.
Outcome start_service(const scm::ServiceConfig& config, const ServiceFolder& folder,
                      const std::vector<std::string>& arguments) {
  Outcome outcome;
  outcome.current = query_status(folder.fd);
  if (config.start_type == "disabled") return outcome.code = win32::kErrorServiceDisabled, outcome;
  auto argv = split_command_line(config.binary_path);
  if (argv.empty()) return outcome.code = win32::kErrorFileNotFound, outcome;

  const int lock_fd = ::openat(folder.fd, scm::kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return outcome.code = win32::kErrorAccessDenied, outcome;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    outcome.code = errno == EWOULDBLOCK ? win32::kErrorServiceAlreadyRunning : win32::kErrorAccessDenied;
    ::close(lock_fd);
    return outcome;
  }

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(lock_fd);
    return outcome.code = win32::kErrorAccessDenied, outcome;
  }
  std::vector<std::string> start_arguments{config.name};
  start_arguments.insert(start_arguments.end(), arguments.begin(), arguments.end());

  const pid_t middle = ::fork();
  if (middle == 0) {
    // Own session, then a second fork so the supervisor is nobody's child but init's.
    ::close(ready[0]);
    ::setsid();
    if (::fork() == 0) {
      Supervisor(folder, lock_fd, ready[1], std::move(argv), std::move(start_arguments),
                 scm::load_environment(folder.fd))
          .run();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(lock_fd);  // the supervisor holds the lock now
  if (middle < 0) {
    ::close(ready[0]);
    return outcome.code = win32::kErrorAccessDenied, outcome;
  }
  // The caller waits only for the short-lived middle process; the supervisor's result comes
  // through the ready pipe.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  std::string answer;
  // The caller closed its write end first, so if the supervisor was never made or ended before
  // writing, the read stops at end of file and the empty answer gives the timeout code.
  read_line(ready[0], answer, 64);
  ::close(ready[0]);
  if (answer == "OK") {
    outcome.code = 0;
  } else if (answer.starts_with("FAIL ")) {
    outcome.code = win32::kErrorServiceRequestTimeout;
    // A FAIL line whose code does not parse keeps the timeout code set just before.
    std::from_chars(answer.data() + 5, answer.data() + answer.size(), outcome.code);
  } else {
    outcome.code = win32::kErrorServiceRequestTimeout;
  }
  // The status is read again after the start so the caller sees what the supervisor recorded.
  outcome.current = query_status(folder.fd);
  return outcome;
}

Outcome send_control(int dir_fd, std::uint32_t control, std::uint32_t event_type) {
  Outcome outcome;
  outcome.current = query_status(dir_fd);
  if (!scm::service_process_alive(dir_fd)) return outcome.code = win32::kErrorServiceNotActive, outcome;
  sockaddr_un address{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !make_address(dir_fd, address) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The channel is root's: any user may see that the service runs, only root may control it.
    const bool refused = errno == EACCES;
    if (fd >= 0) ::close(fd);
    return outcome.code = refused ? win32::kErrorAccessDenied : win32::kErrorServiceNotActive, outcome;
  }
  const std::string request = "control " + std::to_string(control) + " " + std::to_string(event_type) + "\n";
  write_text(fd, request);
  // 40 seconds is longer than the supervisor's 30-second response time, so a handler that never
  // answers normally brings the supervisor's own timeout reply rather than a local timeout.
  timeval tv{40, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  const bool got = read_line(fd, line, 256);
  ::close(fd);
  std::uint32_t code = 0;
  const auto current = got ? parse_reply(line, code) : std::nullopt;
  // No reply, a partial line or a line that does not parse is reported as a request timeout.
  if (!current) return outcome.code = win32::kErrorServiceRequestTimeout, outcome;
  outcome.code = code;
  outcome.current = *current;
  return outcome;
}

scm::CurrentStatus query_status(int dir_fd) {
  const bool alive = scm::service_process_alive(dir_fd);
  auto current = scm::read_current_status(dir_fd);
  if (!current) {
    // A folder with no status record has never been started, so the result carries the
    // never-started exit code.
    scm::CurrentStatus never;
    never.status.win32_exit_code = win32::kErrorServiceNeverStarted;
    return never;
  }
  if (!alive) {
    current->pid = 0;
    if (current->status.current_state != scm::kServiceStopped) {
      // Its supervisor was killed before it could record the end.
      current->status = scm::ServiceStatus{};
      current->status.win32_exit_code = win32::kErrorProcessAborted;
    }
  }
  return *current;
}

}  // namespace tarnwick::sc
