#include "tests/support/tool_output.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace tarnwick::test_support {

std::string tool_output(const std::vector<std::string>& argv) {
  const RunResult result = run(argv);
  if (result.exit_code != 0) {
    ADD_FAILURE() << command_line(argv) << " failed (" << result.exit_code << "): " << result.err;
    return {};
  }
  return result.out;
}

}  // namespace tarnwick::test_support
