#pragma once
// Where the build put its programs, for tests that run them.
#include <filesystem>

namespace tarnwick::test_support {

// The build's program folder, with the stand-in system folder `system32` in it: the one CTest
// names in TARNWICK_BUILD_BIN, else the folder of the running test program, which lies in it.
std::filesystem::path build_bin();

}  // namespace tarnwick::test_support
