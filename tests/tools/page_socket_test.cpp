// The page driver's client against a socket of the test's own that plays the page: a script the
// page took is never sent again, even when its connection ends without an answer (a script that
// quits the client ends it so); a query run until it holds is asked again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.hpp"
#include "tools/page-drive/page_socket.hpp"

namespace tarnwick::page_drive {
namespace {

// Listens at `path`; for each connection reads the script's line and writes the next of
// `answers` (an empty one: closes without answering), the last one again once they run out.
class FakePage {
 public:
  FakePage(const std::string& path, std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::jthread([this] { serve(); });
  }
  ~FakePage() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::size_t n = static_cast<std::size_t>(connections_++);
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') {
      }
      const std::string& answer = answers_[std::min(n, answers_.size() - 1)];
      if (!answer.empty()) {
        const std::string line = answer + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::vector<std::string> answers_;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

TEST(PageDrive, AScriptThePageTookIsSentOnceWhetherOrNotItWasAnswered) {
  const struct {
    std::string answer;
    bool replied;
  } cases[] = {
      {R"({"ok":true,"value":3})", true}, {"", false},  // the page went with the script (the client quit)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    test_support::TempDir dir("page-drive");
    const std::string path = (dir.path() / "page.sock").string();
    FakePage page(path, {c.answer});
    const auto reply = drive(path, "return 3;", std::nullopt);
    EXPECT_EQ(reply.has_value(), c.replied);
    if (c.replied) {
      EXPECT_EQ(reply->at("value"), 3);
    }
    EXPECT_EQ(page.connections(), 1);
  }
}

TEST(PageDrive, AQueryRunUntilItHoldsIsAskedAgainPastUnansweredTurns) {
  test_support::TempDir dir("page-drive");
  const std::string path = (dir.path() / "page.sock").string();
  FakePage page(path, {R"({"ok":true,"value":false})", "", R"({"ok":true,"value":true})"});
  EXPECT_TRUE(is_true(drive(path, "return ready;", 60)));
  EXPECT_EQ(page.connections(), 3);
}

TEST(PageDrive, NoPageAtTheSocketIsNoReply) {
  test_support::TempDir dir("page-drive");
  EXPECT_EQ(exchange((dir.path() / "none.sock").string(), "return 1;").error(), NoReply::no_page);
}

}  // namespace
}  // namespace tarnwick::page_drive
