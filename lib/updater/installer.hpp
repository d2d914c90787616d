#pragma once
// The start of a verified package as the installer, through its open descriptor alone: it is
// never looked up by name again, so nothing put at its name after the check is what runs.
#include <sys/types.h>

#include <expected>
#include <string>

namespace tarnwick::updater {

// Starts the file open read-only as `package` (made executable beforehand) without arguments,
// cut off from the client as platform::start_detached does: a session of its own, the three
// standard streams on /dev/null, no other descriptor of the client. The error is the system's
// text of what prevented the start.
//
// It runs as /proc/self/fd/3, with the package as its descriptor 3. Executing the descriptor
// itself (fexecve) would not do for a script: the kernel hands its interpreter /dev/fd/N, which
// close-on-exec has closed by then. Descriptor 3 stays open across the exec, so the interpreter
// reads the very file that was verified (and an installer that is a program holds its own file
// open, nothing more).
std::expected<pid_t, std::string> start_installer(int package);

}  // namespace tarnwick::updater
