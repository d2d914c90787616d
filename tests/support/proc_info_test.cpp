// The memory figures the benchmarks print: a page shared with a child counts half to each in the
// proportional size and whole in the resident one, and a process tree is measured root first.
#include "tests/support/proc_info.hpp"

#include "tests/support/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tarnwick::test_support {
namespace {

constexpr std::size_t kSharedBytes = 64u << 20;

// A child that keeps the pages it was forked with, untouched, until it is killed.
Child sharing_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return Child(pid);
}

TEST(ProcessMemoryTest, PagesSharedWithAChildCountHalfInTheProportionalSize) {
  auto block = std::make_unique<char[]>(kSharedBytes);
  std::memset(block.get(), 1, kSharedBytes);
  Child child = sharing_child();
  ASSERT_GT(child.pid(), 0);

  const long rss = rss_kib(::getpid()), pss = pss_kib(::getpid());
  const long shared_kib = static_cast<long>(kSharedBytes / 1024);
  EXPECT_GE(rss, shared_kib);
  // Half of the block is the child's share; allow the rest of the process its own changes.
  EXPECT_LE(pss, rss - shared_kib / 4);
  EXPECT_GT(pss, shared_kib / 4);
}

TEST(ProcessMemoryTest, ATreeIsItsRootThenItsChildren) {
  Child child = sharing_child();
  ASSERT_GT(child.pid(), 0);
  const auto tree = tree_memory(::getpid());
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].pid, ::getpid());
  EXPECT_EQ(tree[1].pid, child.pid());
  EXPECT_FALSE(tree[0].name.empty());
  EXPECT_EQ(tree[1].name, tree[0].name);  // a fork keeps its parent's program name
  EXPECT_GT(tree[1].pss_kib, 0);
  const ProcessMemory sum = summed(tree);
  EXPECT_EQ(sum.rss_kib, tree[0].rss_kib + tree[1].rss_kib);
  EXPECT_EQ(sum.pss_kib, tree[0].pss_kib + tree[1].pss_kib);
}

TEST(ProcessMemoryTest, AGoneProcessHasNoMemoryAndNoName) {
  pid_t gone = 0;
  {
    Child child = sharing_child();
    gone = child.pid();
  }
  ASSERT_GT(gone, 0);
  EXPECT_EQ(rss_kib(gone), 0);
  EXPECT_EQ(pss_kib(gone), 0);
  EXPECT_EQ(program_name(gone), "");
}

}  // namespace
}  // namespace tarnwick::test_support
