#pragma once
// The application context is built on a thread with a large stack of its own, which lives only
// for that.
#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "lib/webview/context.hpp"

namespace tarnwick::shell {

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;
inline constexpr int kContextExitCode = 101;

// What `build` gives, run on that thread; else kContextExitCode after writing why on `errors`:
// the thread that could not be made, or a construction that failed, with its cause on the line
// after.
std::expected<webview::Context, int> build_context_on_thread(
    const std::function<std::expected<webview::Context, std::string>()>& build, std::ostream& errors);

}  // namespace tarnwick::shell
