#pragma once
// The one handler of the page's command invocations: it knows the client's commands by their
// whole names, reads their arguments, runs the local ones at once on the calling thread and the
// others as tasks on the app's runtime, and answers every call it takes exactly once.
#include "lib/webview/invocation.hpp"

namespace tarnwick::commands {

// True when the name is one of the client's commands: the invocation is then taken over and
// answered (now, or later from a task). False leaves it untouched and nothing runs.
bool invoke_handler(webview::Invocation& call);

}  // namespace tarnwick::commands
