#include "protocol/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/descriptor.hpp"
#include "tests/support/wait.hpp"

namespace ipc = tarnwick::ipc;
using namespace std::chrono_literals;
using tarnwick::platform::Descriptor;
using tarnwick::test_support::wait_until;

namespace {

// Long enough for any machine to pass a piece from one thread to the other; a reader that waits
// for bytes that never come fails when it passes.
constexpr auto kPatience = 30s;

std::size_t unread(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

struct Pair {
  Descriptor reader, writer;
};

Pair socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // each sent once the reader has taken the one before
  bool end_of_stream;               // the writer then shuts its side
  std::size_t max_line;
  std::string line;                     // what the reader holds afterwards
  std::optional<ipc::LineFault> fault;  // none: the line was read
  std::optional<std::size_t> left;      // bytes the reader must not have taken
};

// Both ways of bounding the wait: the service's deadline for the whole line, the client's
// time-out of each read.
enum class Bound { deadline, socket_timeout };

void check(const Case& c, Bound bound) {
  auto [reader, writer] = socket_pair();
  std::jthread sender([&, fd = writer.get()](std::stop_token stop) {
    for (const auto& piece : c.pieces) {
      // The piece before is taken first, so each comes to the reader in a read of its own.
      wait_until([&] { return stop.stop_requested() || unread(reader.get()) == 0; }, 60s, 1ms);
      ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    }
    if (c.end_of_stream) ::shutdown(fd, SHUT_WR);
  });
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (bound == Bound::deadline) {
    deadline = std::chrono::steady_clock::now() + kPatience;
  } else {
    set_receive_timeout(reader.get(), kPatience);
  }
  std::string line;
  const auto read = ipc::read_line(reader.get(), line, c.max_line, deadline);
  sender.request_stop();
  sender.join();
  if (c.fault) {
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().fault, *c.fault) << c.name;
  } else {
    EXPECT_TRUE(read) << c.name << ": fault " << static_cast<int>(read.error().fault);
  }
  EXPECT_EQ(line, c.line) << c.name;
  if (c.left) {
    EXPECT_EQ(unread(reader.get()), *c.left) << c.name;
  }
}

TEST(LineReader, ReadsOneLineHoweverItComes) {
  using enum ipc::LineFault;
  const Case cases[] = {
      {"one read", {"hello\n"}, false, 64, "hello", {}, {}},
      {"split across many sends",
       {"{\"au", "th\":", " \"x\"", "}", "\n"},
       false,
       64,
       "{\"auth\": \"x\"}",
       {},
       {}},
      {"bytes after the line", {"abc\ndef\n"}, false, 64, "abc", {}, {}},
      {"a line feed as the last byte of a read, the stream left open",
       {"ab", "c\n"},
       false,
       64,
       "abc",
       {},
       {}},
      {"end of stream before a line feed", {"ab", "c"}, true, 64, "abc", {}, {}},
      {"end of stream at once", {}, true, 64, "", {}, {}},
      {"an empty line", {"\n"}, false, 64, "", {}, {}},
      {"exactly the bound, its line feed in a read of its own",
       {"12345678", "\n"},
       false,
       8,
       "12345678",
       {},
       {}},
      {"one byte over the bound", {"123456789\n"}, false, 8, "123456789", too_long, 1},
      {"over the bound across reads, nothing more taken",
       {"1234", "56789abcdef"},
       false,
       8,
       "123456789",
       too_long,
       6},
      {"over the bound at the end of the stream", {"123456789"}, true, 8, "123456789", too_long, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, Bound::deadline);
    check(c, Bound::socket_timeout);
  }
}

TEST(LineReader, TimeOutsAndFailedReadsAreTold) {
  {
    auto [reader, writer] = socket_pair();
    ASSERT_EQ(::send(writer.get(), "partial", 7, 0), 7);
    std::string line;
    const auto read = ipc::read_line(reader.get(), line, 64, std::chrono::steady_clock::now());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, ipc::LineFault::timed_out) << "a deadline already passed";
  }
  {
    auto [reader, writer] = socket_pair();
    set_receive_timeout(reader.get(), 20ms);
    ASSERT_EQ(::send(writer.get(), "partial", 7, 0), 7);
    std::string line;
    const auto read = ipc::read_line(reader.get(), line, 64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, ipc::LineFault::timed_out) << "the socket's time-out";
    EXPECT_EQ(line, "partial");
  }
  for (const bool with_deadline : {true, false}) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    const Descriptor out(fds[0]), in(fds[1]);
    ASSERT_EQ(::write(in.get(), "x\n", 2), 2);  // readable, so only the receive itself fails
    std::string line;
    const auto read = ipc::read_line(
        out.get(), line, 64,
        with_deadline ? std::optional(std::chrono::steady_clock::now() + kPatience) : std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, ipc::LineFault::failed);
    EXPECT_EQ(read.error().error, ENOTSOCK);
  }
}

}  // namespace
