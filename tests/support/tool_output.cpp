#include "tests/support/tool_output.hpp"

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace tarnwick::test_support {

std::string tool_output(const std::vector<std::string>& argv) {
  const RunResult result = run(argv);
  if (result.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ADD_FAILURE() << line << " failed (" << result.exit_code << "): " << result.err;
    return {};
  }
  return result.out;
}

}  // namespace tarnwick::test_support
