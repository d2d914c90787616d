#pragma once
// Moves the whole test process into a network namespace of its own before the first test, so the
// service's port 127.0.0.1:48921 that the tests bind and connect to is theirs alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/netns.hpp"

namespace tarnwick::test {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    error_ = test_support::enter_private_network();
    ASSERT_FALSE(error_) << *error_;
  }
  static bool ready() { return !error_; }

 private:
  static inline std::optional<std::string> error_ = std::string("not entered");
};

}  // namespace tarnwick::test
