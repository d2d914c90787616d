// The service log's lines as tests read them: the messages without their time stamps.
#include "tests/support/service_log.hpp"

#include <gtest/gtest.h>

namespace tarnwick::test_support {
namespace {

TEST(LogMessages, EachLineLosesItsStampAndOnlyThat) {
  const struct {
    const char* name;
    const char* log;
    std::vector<std::string> messages;
  } cases[] = {
      {"nothing yet", "", {}},
      {"stamped lines in order", "[2026-12-17 16:45:48] un\n[2026-12-17 16:45:49] deux\n", {"un", "deux"}},
      {"a last line without its newline", "[t] un\n[t] deux", {"un", "deux"}},
      {"a bracket inside the message stays", "[t] ipc : [a] b\n", {"ipc : [a] b"}},
      {"an empty line is kept", "[t] un\n\n[t] deux\n", {"un", "", "deux"}},
      {"a line without a stamp is kept whole", "suite] de ligne\n", {"suite] de ligne"}},
  };
  for (const auto& c : cases) EXPECT_EQ(log_messages(c.log), c.messages) << c.name;
}

TEST(LogCount, CountsEachStandingWithoutOverlap) {
  EXPECT_EQ(count("[t] requête Status\n[t] requête Status\n", "requête Status"), 2u);
  EXPECT_EQ(count("aaaa", "aa"), 2u);
  EXPECT_EQ(count("un\ndeux\n", "\n"), 2u);
  EXPECT_EQ(count("rien", "requête"), 0u);
  EXPECT_EQ(count("rien", ""), 0u);
}

}  // namespace
}  // namespace tarnwick::test_support
