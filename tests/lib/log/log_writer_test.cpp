// The one line writer as both programs use it: the service log and the client's app.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/commands/information.hpp"
#include "protocol/profile.hpp"
#include "service/log/service_log.hpp"
#include "tests/client/api/support.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
namespace cmd = tarnwick::commands;
namespace ts = tarnwick::test_support;
using namespace std::chrono_literals;
using tarnwick::test::read_file;

namespace {

std::chrono::system_clock::time_point at(long long seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Both logs go through one writer: each with its own line and file mode, only ever into a regular
// file, and never waiting on what else may stand at its path.
class BothLogs : public ::testing::Test {
 protected:
  struct Log {
    const char* name;
    fs::path path;
    std::function<void()> write;
    std::string line;  // the line `write` appends; digits stand for the service log's stamp
    fs::perms mode;
  };
  std::vector<Log> logs() const {
    auto service_places = profile_.places();
    service_places.program_data = programdata_.path();
    return {
        {"service.log", programdata_.path() / "Tarnwick" / "service.log",
         [service_places] {
           tarnwick::service_log::Log(tarnwick::profile::service_log(service_places)).write("M");
         },
         "[#] M\n", fs::perms(0644)},
        {"app.log", profile_.tarnwick_dir() / "app.log",
         [places = profile_.places()] { cmd::log_app_at(places, "M", at(5)); }, "[5s] M\n", fs::perms(0600)}};
  }
  // The stamp of the service log's line, which comes from the real clock, as "#".
  static std::string stamp_hidden(std::string text) {
    return std::regex_replace(text, std::regex(R"(^\[[0-9]+\])", std::regex::multiline), "[#]");
  }
  // Whether the write came back within a bound any machine keeps; one that waits on a pipe never does.
  static bool returns(const std::function<void()>& write) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, write] {
      write();
      done->set_value();
    }).detach();
    return finished.wait_for(60s) == std::future_status::ready;
  }
  void TearDown() override { ::umask(umask_); }

  tarnwick::test::Profile profile_;
  ts::TempDir programdata_{"tw-programdata"};
  mode_t umask_ = ::umask(022);
};

TEST_F(BothLogs, WriteOnlyIntoARegularFileAndNeverWait) {
  for (const Log& log : logs()) {
    SCOPED_TRACE(log.name);
    {
      SCOPED_TRACE("a missing folder is made, the file gets the log's own mode");
      fs::remove_all(log.path.parent_path());
      ASSERT_TRUE(returns(log.write));
      EXPECT_EQ(stamp_hidden(read_file(log.path)), log.line);
      EXPECT_EQ(fs::status(log.path).permissions(), log.mode);
    }
    {
      SCOPED_TRACE("a regular file is appended to");
      tarnwick::test::write_file(log.path, "earlier\n");
      ASSERT_TRUE(returns(log.write));
      EXPECT_EQ(stamp_hidden(read_file(log.path)), "earlier\n" + log.line);
    }
    {
      SCOPED_TRACE("a pipe nobody reads loses the line at once");
      fs::remove(log.path);
      ASSERT_EQ(::mkfifo(log.path.c_str(), 0600), 0);
      EXPECT_TRUE(returns(log.write));
      EXPECT_TRUE(fs::is_fifo(log.path));
    }
    {
      SCOPED_TRACE("a pipe somebody reads gets nothing");
      const int reader = ::open(log.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_TRUE(returns(log.write));
      char got[64];
      EXPECT_LE(::read(reader, got, sizeof got), 0) << "the line went into the pipe";
      ::close(reader);
      EXPECT_TRUE(fs::is_fifo(log.path));
    }
  }
}

}  // namespace
