// The entry of every GoogleTest program here: GoogleTest's own, except that a filter that selects
// no test fails, so that one test asked for by a mistyped name never passes unseen. (GoogleTest
// 1.12, Debian's, has no switch for it.)
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Listing the tests (as CTest's discovery does) runs none and is no selection.
  if (result == 0 && !GTEST_FLAG_GET(list_tests) &&
      ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "No test matches the filter \"%s\".\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return result;
}
