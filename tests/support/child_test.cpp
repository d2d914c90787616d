// The holder of a test's child process: it ends the child its own way and reaps it, and never
// signals a child it has already seen end.
#include "tests/support/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "tests/support/run_program.hpp"

namespace tarnwick::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Child, GoingEndsAndReapsAChildStillRunning) {
  pid_t pid = -1;
  {
    Child sleeper(spawn({"sleep", "1000"}));
    ASSERT_TRUE(sleeper.started());
    pid = sleeper.pid();
    EXPECT_TRUE(sleeper.running());
  }
  // Reaped, not left a zombie: the id names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, StopEndsItTheHoldersWayOrWithTheSignalAsked) {
  Child by_term(spawn({"sleep", "1000"}), Child::by_signal(SIGTERM));
  ASSERT_TRUE(by_term.started());
  const auto termed = by_term.stop();
  ASSERT_TRUE(termed);
  EXPECT_TRUE(WIFSIGNALED(*termed) && WTERMSIG(*termed) == SIGTERM) << *termed;

  int asked = 0;
  Child by_step(spawn({"sleep", "1000"}), [&](pid_t pid) {
    ++asked;
    ::kill(pid, SIGUSR1);
  });
  ASSERT_TRUE(by_step.started());
  const auto stepped = by_step.stop();
  ASSERT_TRUE(stepped);
  EXPECT_TRUE(WIFSIGNALED(*stepped) && WTERMSIG(*stepped) == SIGUSR1) << *stepped;
  EXPECT_EQ(asked, 1);

  Child by_hand(spawn({"sleep", "1000"}), Child::by_signal(SIGTERM));
  ASSERT_TRUE(by_hand.started());
  const auto killed = by_hand.stop_with(SIGKILL);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL) << *killed;
}

TEST(Child, AChildSeenToEndKeepsItsStatusAndIsNeverEndedAgain) {
  int asked = 0;
  Child exiting(spawn({"sh", "-c", "exit 3"}), [&](pid_t) { ++asked; });
  ASSERT_TRUE(exiting.started());
  const auto status = exiting.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code_of(*status), 3);
  EXPECT_FALSE(exiting.running());
  EXPECT_EQ(exiting.stop(), status);
  EXPECT_EQ(asked, 0);

  Child sleeper(spawn({"sleep", "1000"}));
  ASSERT_TRUE(sleeper.started());
  EXPECT_FALSE(sleeper.wait_for(20ms));
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(exit_code_of(sleeper.stop().value_or(0)), -1);

  Child nothing(-1);
  EXPECT_FALSE(nothing.started());
  EXPECT_FALSE(nothing.running());
  EXPECT_FALSE(nothing.stop());
}

}  // namespace
}  // namespace tarnwick::test_support
