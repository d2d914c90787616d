#pragma once
// Child processes on this host: found by name the way Windows finds a tool (the stand-in system
// folder first, then the search path), started with posix_spawn and an argv vector (never a
// shell), standard input from /dev/null and both output streams captured through pipes.
#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/os_error.hpp"  // the error texts its callers build
#include "platform/paths/paths.hpp"

namespace tarnwick::platform {

struct ProcessResult {
  // The exit status, or 128 + the signal number for a child killed by a signal.
  std::uint32_t exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// A program name without a slash is looked for in the system folder of `places`, then in each
// folder of its search path (which holds no empty entry, so the current folder never counts). A
// name with a slash is taken as it is. The error is the system's text for a missing file.
std::expected<std::filesystem::path, std::string> find_program(std::string_view name, const Places& places);

// The lookup of find_program for a privileged caller, in folders that trusted_folder() accepts
// only, so that no other user can put a program of theirs in its way. A system folder that fails
// is an error with the refusal's text; a folder of the search path that fails, or is missing, is
// passed over. A name with a slash is looked for in its own folder alone.
std::expected<std::filesystem::path, std::string> find_trusted_program(std::string_view name,
                                                                       const Places& places);

// The same lookup through PATH only, then /usr/sbin and /sbin (for host tools such as `ip`, which
// must never be picked up from the stand-in system folder), in the folders of these that
// trusted_folder() accepts only; the others are passed over. A name with a slash is taken as it is.
std::expected<std::filesystem::path, std::string> find_host_program(std::string_view name);

// Runs `program` with `args` (argv[1..]) and waits until it has ended and both pipes are drained.
// The error is the system's text of what prevented the start.
std::expected<ProcessResult, std::string> run_captured(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);
// The same with `environment` (NAME=value entries) as the child's whole environment, so that the
// caller's own is never read while the child starts.
std::expected<ProcessResult, std::string> run_captured(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& environment);

// Starts `program` with the caller's standard streams and does not wait for it. The caller owns
// the child: it reaps it, or ends soon so that the child passes to init.
std::expected<pid_t, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// Starts `program` cut off from the caller: a session of its own, all three standard streams on
// /dev/null and no other descriptor of the caller, so that it runs on unchanged once the caller
// has ended. The caller does not wait for it.
std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

}  // namespace tarnwick::platform
