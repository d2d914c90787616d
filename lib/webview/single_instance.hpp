#pragma once
// One running instance per application identifier and desktop session. The first launch claims
// the identifier's name on the session bus; a later launch hands its command line and working
// folder to the first, waits until it has handled them, and ends with exit code 0 before it makes
// any window. When the first cannot be reached (still starting, already ending, no session bus)
// the later launch goes on as an instance of its own.
#include <functional>
#include <string>
#include <vector>

#include "lib/webview/app.hpp"

namespace tarnwick::webview {

// Called in the first instance, on its event-loop thread, for every later launch.
using SingleInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

FacilitySetup single_instance(SingleInstanceHandler handler);

}  // namespace tarnwick::webview
