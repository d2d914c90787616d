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
#include "tests/support/signal_storm.hpp"
#include "tests/support/wait.hpp"

namespace request_protocol = tarnwick::request_protocol;
namespace test_support = tarnwick::test_support;
using namespace std::chrono_literals;
using tarnwick::platform::Descriptor;
using tarnwick::test_support::eventually;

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

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // each sent once the reader has taken the one before
  bool end_of_stream;               // the writer then shuts its side
  std::size_t max_line;
  std::string line;                                  // what the reader holds afterwards
  std::optional<request_protocol::LineFault> fault;  // none: the line was read
  std::optional<std::size_t> left;                   // bytes the reader must not have taken
};

// Both ways of bounding the wait: the service's deadline for the whole line, the client's
// time-out of each read.
enum class Bound { whole_line, each_read };

std::expected<void, request_protocol::LineError> read_with(Bound bound, int fd, std::string& line,
                                                           std::size_t max_line,
                                                           std::chrono::milliseconds patience) {
  if (bound == Bound::whole_line)
    return request_protocol::read_line(
        fd, line, max_line, request_protocol::WholeLineBy{std::chrono::steady_clock::now() + patience});
  return request_protocol::read_line(fd, line, max_line, request_protocol::EachReadWithin{patience});
}

void check(const Case& c, Bound bound) {
  auto [reader, writer] = socket_pair();
  std::jthread sender([&, fd = writer.get()](std::stop_token stop) {
    for (const auto& piece : c.pieces) {
      // The piece before is taken first, so each comes to the reader in a read of its own.
      eventually([&] { return stop.stop_requested() || unread(reader.get()) == 0; }, 60s, 1ms);
      ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    }
    if (c.end_of_stream) ::shutdown(fd, SHUT_WR);
  });
  std::string line;
  const auto read = read_with(bound, reader.get(), line, c.max_line, kPatience);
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
  using enum request_protocol::LineFault;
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
    check(c, Bound::whole_line);
    check(c, Bound::each_read);
  }
}

TEST(LineReader, TimeOutsAndFailedReadsAreTold) {
  {
    auto [reader, writer] = socket_pair();
    ASSERT_EQ(::send(writer.get(), "partial", 7, 0), 7);
    std::string line;
    const auto read = request_protocol::read_line(
        reader.get(), line, 64, request_protocol::WholeLineBy{std::chrono::steady_clock::now()});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, request_protocol::LineFault::timed_out) << "a deadline already passed";
  }
  {
    auto [reader, writer] = socket_pair();
    ASSERT_EQ(::send(writer.get(), "partial", 7, 0), 7);
    std::string line;
    const auto read =
        request_protocol::read_line(reader.get(), line, 64, request_protocol::EachReadWithin{20ms});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, request_protocol::LineFault::timed_out) << "a read's time-out";
    EXPECT_EQ(line, "partial");
  }
  for (const Bound bound : {Bound::whole_line, Bound::each_read}) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    const Descriptor out(fds[0]), in(fds[1]);
    ASSERT_EQ(::write(in.get(), "x\n", 2), 2);  // readable, so only the receive itself fails
    std::string line;
    const auto read = read_with(bound, out.get(), line, 64, kPatience);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, request_protocol::LineFault::failed);
    EXPECT_EQ(read.error().error, ENOTSOCK);
  }
}

TEST(LineReader, AStreamOfSignalsGivesNoWaitMoreTime) {
  constexpr auto kBound = 1s;
  for (const Bound bound : {Bound::whole_line, Bound::each_read}) {
    SCOPED_TRACE(bound == Bound::whole_line ? "whole line" : "each read");
    auto [reader, writer] = socket_pair();
    // Long past any margin: a wait that each signal starts afresh would last as long as it.
    const test_support::SignalStorm storm(50ms, 30s);
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    const auto read = read_with(bound, reader.get(), line, 64, kBound);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, request_protocol::LineFault::timed_out);
    EXPECT_GE(waited, kBound);
    // A liveness bound that a loaded machine keeps, far below the storm's length.
    EXPECT_LT(waited, kBound + 8s);
    EXPECT_GT(storm.sent(), 2);
  }
}

}  // namespace
