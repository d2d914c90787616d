// When the count of connections tells the server to give memory back: once, as the last
// connection of a burst of at least the threshold ends, and never for a smaller one.
#include "service/server/connection_count.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwick::service::ConnectionCount;

constexpr std::size_t kBurst = 3;

void admit(ConnectionCount& count, std::optional<uid_t> owner, int times) {
  for (int i = 0; i < times; ++i)
    ASSERT_EQ(count.admit(owner, 100, 100), ConnectionCount::Admission::Admitted);
}

TEST(ConnectionCount, ReleaseAnswersOnceWhenTheLastOfABurstEnds) {
  ConnectionCount count;
  // Two at once, below the threshold: no answer.
  admit(count, 1000, 2);
  EXPECT_FALSE(count.release(1000, kBurst));
  EXPECT_FALSE(count.release(1000, kBurst));

  // Three of two users, one of them of no known owner: only the very last release answers.
  admit(count, 1000, 2);
  admit(count, std::nullopt, 1);
  EXPECT_FALSE(count.release(1000, kBurst));
  EXPECT_FALSE(count.release(std::nullopt, kBurst));
  EXPECT_TRUE(count.release(1000, kBurst));
  EXPECT_EQ(count.active(), 0u);

  // The next burst is measured afresh: one connection after it says nothing.
  admit(count, 1000, 1);
  EXPECT_FALSE(count.release(1000, kBurst));

  // A burst that ebbs and rises again before it ends counts its highest point.
  admit(count, 1000, 3);
  EXPECT_FALSE(count.release(1000, kBurst));
  EXPECT_FALSE(count.release(1000, kBurst));
  admit(count, 1000, 1);
  EXPECT_FALSE(count.release(1000, kBurst));
  EXPECT_TRUE(count.release(1000, kBurst));

  // A release of an owner with nothing counted changes nothing and answers nothing.
  EXPECT_FALSE(count.release(2000, kBurst));
  EXPECT_EQ(count.active(), 0u);
}

}  // namespace
