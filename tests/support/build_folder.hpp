#pragma once
// Where the build put its programs, and where the shell helpers beside the tests' support lie, for
// tests that run them.
#include <filesystem>
#include <string_view>

namespace tarnwick::test_support {

// The build's program folder, with the stand-in system folder `system32` in it: the one CTest
// names in TARNWICK_BUILD_BIN, else the folder of the running test program, which lies in it.
std::filesystem::path build_bin();

// A shell helper of tests/support (veth-lan, sc-remove, virtual-display), found from the sources
// the test was built from, so that a test program run by hand finds it as under CTest.
std::filesystem::path support_script(std::string_view name);

}  // namespace tarnwick::test_support
