// The read and write loops on real pipes and sockets, interrupted by signals while they wait in
// the kernel, and the modes and leftovers of the atomic replace.
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/descriptor.hpp"
#include "tests/support/proc_info.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
namespace platform = tarnwick::platform;
namespace test_support = tarnwick::test_support;
using namespace std::chrono_literals;

namespace {

// A liveness bound only: each wait is for something the test itself sets going.
constexpr auto kLiveness = 60s;

std::atomic<int> interruptions{0};

void count_interruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 caught without SA_RESTART while the test runs: a call it interrupts comes back with
// EINTR, or with a short count when some bytes had gone through, as the loops must expect.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  ~Interrupter() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  struct sigaction saved_ {};
};

// A thread running `work` that can be interrupted each time it waits in its system call.
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          tid_.store(::gettid());
          work();
          done_.store(true);
        }) {}
  ~Worker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Stops early when the work has ended before it waited: what it did is then checked.
  void interrupt_while_waiting(int times) {
    ASSERT_TRUE(test_support::eventually([&] { return tid_.load() != 0; }, kLiveness, 1ms));
    for (int i = 0; i < times; ++i) {
      const auto waiting = [&] { return done_.load() || test_support::process_state(tid_.load()) == 'S'; };
      ASSERT_TRUE(test_support::eventually(waiting, kLiveness, 1ms));
      if (done_.load()) return;
      const int before = interruptions.load();
      ASSERT_EQ(::pthread_kill(thread_.native_handle(), SIGUSR1), 0);
      ASSERT_TRUE(test_support::eventually([&] { return interruptions.load() > before; }, kLiveness, 1ms));
    }
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Ends {
  platform::Descriptor reading;
  platform::Descriptor writing;
};

Ends pipe_ends() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {platform::Descriptor(fds[0]), platform::Descriptor(fds[1])};
}

Ends stream_socket_ends() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::Descriptor(fds[0]), platform::Descriptor(fds[1])};
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Far more than a pipe or a socket holds: the writer waits in the kernel until it is read, and a
// signal then cuts its call short, first after a part went through, then before anything does.
TEST(WriteLoops, EveryByteArrivesInOrderThroughShortAndInterruptedCalls) {
  const struct {
    const char* name;
    Ends (*ends)();
    std::expected<void, int> (*put)(int, std::string_view);
  } transports[] = {
      {"write_all on a pipe", pipe_ends, platform::write_all},
      {"send_all on a stream socket", stream_socket_ends, platform::send_all},
  };
  const Interrupter interrupter;
  const std::string sent = pattern(4 * 1024 * 1024);
  for (const auto& transport : transports) {
    SCOPED_TRACE(transport.name);
    Ends ends = transport.ends();
    std::expected<void, int> put;
    Worker writer([&] {
      put = transport.put(ends.writing.get(), sent);
      ends.writing.close();
    });
    writer.interrupt_while_waiting(3);
    const auto received = platform::read_to_end(ends.reading.get(), sent.size());
    writer.join();
    ASSERT_TRUE(put.has_value()) << std::strerror(put.error());
    ASSERT_TRUE(received.has_value()) << std::strerror(received.error());
    EXPECT_TRUE(*received == sent) << received->size() << " bytes of " << sent.size();
  }
}

// The loops answer the system's error number; a full non-blocking socket is the caller's affair.
TEST(WriteLoops, FailuresAnswerTheirErrno) {
  {
    const platform::Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    EXPECT_EQ(platform::write_all(full.get(), "x"), std::unexpected(ENOSPC));
  }
  {
    // Without MSG_NOSIGNAL the signal would end this test program here.
    Ends ends = stream_socket_ends();
    ends.reading.close();
    EXPECT_EQ(platform::send_all(ends.writing.get(), "to nobody"), std::unexpected(EPIPE));
  }
  {
    Ends ends = stream_socket_ends();
    ASSERT_EQ(::fcntl(ends.writing.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(platform::send_all(ends.writing.get(), pattern(4 * 1024 * 1024)), std::unexpected(EAGAIN));
  }
}

// A read returns what has come so far; the loop goes on until its buffer is full, through a
// signal, and stops short only where a read of nothing says the stream has ended.
TEST(ReadLoops, FillTheBufferAcrossPiecesAndSignalsAndStopAtTheEnd) {
  const Interrupter interrupter;
  Ends ends = pipe_ends();
  std::array<char, 6> buffer{};
  std::expected<std::size_t, int> got;
  Worker reader([&] { got = platform::read_all(ends.reading.get(), buffer); });
  ASSERT_TRUE(platform::write_all(ends.writing.get(), "abc"));
  const auto waiting = [&] {
    int unread = -1;
    return ::ioctl(ends.reading.get(), FIONREAD, &unread) == 0 && unread == 0;
  };
  ASSERT_TRUE(test_support::eventually(waiting, kLiveness, 1ms));
  reader.interrupt_while_waiting(2);
  ASSERT_TRUE(platform::write_all(ends.writing.get(), "defgh"));
  reader.join();
  ASSERT_EQ(got, 6u);
  EXPECT_EQ(std::string_view(buffer.data(), 6), "abcdef");

  ends.writing.close();
  ASSERT_EQ(platform::read_all(ends.reading.get(), buffer), 2u);
  EXPECT_EQ(std::string_view(buffer.data(), 2), "gh");
  EXPECT_EQ(platform::read_all(ends.reading.get(), buffer), 0u);
}

TEST(ReadLoops, ReadToEndKeepsItsBoundAcrossItsPieces) {
  const struct {
    std::size_t size;
    std::size_t max;
    bool too_large;
  } cases[] = {
      {0, 10000, false},     {4096, 4096, false},  {4097, 10000, false},
      {10000, 10000, false}, {10001, 10000, true}, {4097, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, at most " + std::to_string(c.max));
    Ends ends = pipe_ends();
    const std::string sent = pattern(c.size);
    ASSERT_TRUE(platform::write_all(ends.writing.get(), sent));
    ends.writing.close();
    const auto got = platform::read_to_end(ends.reading.get(), c.max);
    if (c.too_large) {
      EXPECT_EQ(got, std::unexpected(EFBIG));
    } else {
      EXPECT_EQ(got, sent);
    }
  }
}

using test_support::mode_of;
using test_support::ScopedUmask;

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
  return names;
}

TEST(ReplaceFile, NewContentWithTheAskedModeWhateverTheUmaskAndNothingLeftBeside) {
  const struct {
    mode_t umask;
    std::optional<mode_t> mode;  // the default otherwise
    mode_t expected;
  } cases[] = {
      {022, std::nullopt, 0600}, {0, std::nullopt, 0600}, {0, 0644, 0644},
      {077, 0644, 0644},         {027, 0755, 0755},
  };
  const test_support::TempDir dir("tw-files");
  const fs::path file = dir.path() / "entry";
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", mode " + std::to_string(c.mode.value_or(0)));
    fs::remove(file);
    std::ofstream(file) << "old";
    {
      const ScopedUmask mask(c.umask);
      const auto placed = c.mode ? platform::replace_file(file, "new", platform::Existing::replace, *c.mode)
                                 : platform::replace_file(file, "new");
      ASSERT_TRUE(placed.has_value()) << std::strerror(placed.error());
    }
    EXPECT_EQ(test_support::read_file(file), "new");
    EXPECT_EQ(mode_of(file), c.expected);
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{file});
  }
}

TEST(ReplaceFile, KeepLeavesWhatIsThereAndNoNewFile) {
  const test_support::TempDir dir("tw-files");
  const fs::path file = dir.path() / "token";
  ASSERT_TRUE(platform::replace_file(file, "first", platform::Existing::keep));
  EXPECT_EQ(platform::replace_file(file, "second", platform::Existing::keep), std::unexpected(EEXIST));
  EXPECT_EQ(test_support::read_file(file), "first");
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{file});
}

// A root service started from a shell with umask 000, or with 077, makes what it means.
TEST(MadeWithTheirMode, FoldersAndFilesWhateverTheUmask) {
  const test_support::TempDir dir("tw-files");
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path top = dir.path() / ("umask-" + std::to_string(mask));
    const ScopedUmask umask(mask);
    ASSERT_TRUE(platform::make_folders(top / "a" / "b", 0755));
    EXPECT_EQ(mode_of(top), 0755u);
    EXPECT_EQ(mode_of(top / "a" / "b"), 0755u);
    ASSERT_TRUE(platform::make_folders(top / "a" / "b", 0700)) << "a folder already there is no error";
    EXPECT_EQ(mode_of(top / "a" / "b"), 0755u) << "and keeps its mode";

    const fs::path log = top / "log";
    ASSERT_TRUE(platform::append_to_file(log, "one\n", 0644));
    ASSERT_TRUE(platform::append_to_file(log, "two\n", 0600));
    EXPECT_EQ(mode_of(log), 0644u) << "made once with its mode, then kept";
    EXPECT_EQ(test_support::read_file(log), "one\ntwo\n");

    const auto opened =
        platform::open_at(AT_FDCWD, (top / "record").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(opened);
    EXPECT_EQ(mode_of(top / "record"), 0644u);
    ASSERT_TRUE(platform::write_whole_file(top / "blob", "x"));
    EXPECT_EQ(mode_of(top / "blob"), 0600u);
    const auto fresh = platform::make_fresh_folder((top / "fresh-").string(), 0700);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(*fresh), 0700u);
  }
}

TEST(MadeWithTheirMode, AFileInThePlaceOfAFolderIsRefused) {
  const test_support::TempDir dir("tw-files");
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(platform::make_folders(dir.path() / "file" / "below", 0755), std::unexpected(ENOTDIR));
  EXPECT_EQ(platform::make_folders(dir.path() / "file", 0755), std::unexpected(ENOTDIR));
}

// The writer may hold rights that whoever planted the link has not.
TEST(AppendToFile, NeverWritesThroughALink) {
  const test_support::TempDir dir("tw-files");
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "kept";
  for (const fs::path& aim : {target, dir.path() / "missing"}) {
    const fs::path log = dir.path() / "log";
    fs::remove(log);
    fs::create_symlink(aim, log);
    EXPECT_EQ(platform::append_to_file(log, "line\n", 0644), std::unexpected(ELOOP)) << aim;
  }
  EXPECT_EQ(test_support::read_file(target), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ReadOwnFile, OnlyARegularFileOfTheOwnerNamed) {
  const test_support::TempDir dir("tw-files");
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file) << "{}";
  EXPECT_EQ(platform::read_own_file(file, ::geteuid()), "{}");
  EXPECT_EQ(platform::read_own_file(file, ::geteuid() + 1), std::unexpected(EACCES));
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  EXPECT_EQ(platform::read_own_file(link, ::geteuid()), "{}") << "a link to the owner's file is theirs";
  EXPECT_EQ(platform::read_own_file(dir.path(), ::geteuid()), std::unexpected(EISDIR));
}

}  // namespace
