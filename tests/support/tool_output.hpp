#pragma once
// A host tool (ip, nft, unshare) run for its output in the calling thread's namespace, where the
// tool failing is the test failing.
#include <string>
#include <vector>

namespace tarnwick::test_support {

// Runs the tool to its end; its standard output, or a recorded test failure (with what the tool
// said) and "".
std::string tool_output(const std::vector<std::string>& argv);

}  // namespace tarnwick::test_support
