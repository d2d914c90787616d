// Stand-in of PowerShell for the three scripts the programs send, each recognised only in its
// exact form, with values in single-quoted strings ('' inside stands for one quote):
//
//   (Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First
//   1).InterfaceAlias
//       prints the interface of the IPv4 default route with the lowest metric (the first listed
//       among equals), or nothing when there is no default route.
//   if (Get-NetRoute -DestinationPrefix 'P' -InterfaceAlias 'A' -ErrorAction SilentlyContinue) { exit 0 }
//   else { exit 1 }
//       exits with 0 when the main table has a route to prefix P on interface A, else with 1.
//   Start-Process -FilePath 'F' -ArgumentList 'L' -Verb RunAs
//       starts program F elevated with the words of L as its arguments: directly when already
//       root, else through pkexec; without either it fails. It ends when F has ended (pkexec
//       refuses a caller that is gone before it asks), with 1 when pkexec refused the elevation.
//
// The command line must be `-NoProfile -WindowStyle Hidden -Command SCRIPT`. Values from a
// script only ever become argv elements; nothing goes through a shell. Anything else is refused
// with a message on standard error and exit code 1.
#include "platform/errors/os_error.hpp"
#include "platform/process/process.hpp"
#include "platform/tools/netsh/iproute.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools {
namespace {

// Matches a script against a pattern of literal pieces with one single-quoted string between
// each two of them; yields the strings' contents.
std::optional<std::vector<std::string>> match(std::string_view script,
                                              const std::vector<std::string_view>& pieces) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!script.starts_with(pieces[i])) return std::nullopt;
    script.remove_prefix(pieces[i].size());
    if (i + 1 == pieces.size()) break;
    if (!script.starts_with('\'')) return std::nullopt;
    script.remove_prefix(1);
    std::string value;
    while (true) {
      if (script.empty()) return std::nullopt;  // unterminated string
      const char c = script.front();
      script.remove_prefix(1);
      if (c != '\'') {
        value.push_back(c);
      } else if (script.starts_with('\'')) {
        value.push_back('\'');
        script.remove_prefix(1);
      } else {
        break;
      }
    }
    values.push_back(std::move(value));
  }
  if (!script.empty()) return std::nullopt;
  return values;
}

int fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 1;
}

int default_route_alias() {
  auto routes = list_routes(Family::v4);
  if (!routes) return fail("Get-NetRoute : " + routes.error());
  std::vector<Route> defaults;
  for (const Route& route : *routes) {
    if (route.prefix == "0.0.0.0/0") defaults.push_back(route);
  }
  std::stable_sort(defaults.begin(), defaults.end(),
                   [](const Route& a, const Route& b) { return a.metric < b.metric; });
  if (!defaults.empty()) std::fputs((defaults.front().dev + "\n").c_str(), stdout);
  return 0;
}

int route_check(const std::string& prefix_text, const std::string& alias) {
  std::optional<std::string> prefix;
  std::optional<Family> family;
  for (const Family f : {Family::v4, Family::v6}) {
    if ((prefix = canonical_prefix(prefix_text, f))) {
      family = f;
      break;
    }
  }
  if (!prefix || prefix_text.find('/') == std::string::npos) {
    return fail("Get-NetRoute : Cannot validate argument on parameter 'DestinationPrefix': " + prefix_text);
  }
  auto routes = list_routes(*family);
  if (!routes) return fail("Get-NetRoute : " + routes.error());
  const bool found = std::any_of(routes->begin(), routes->end(),
                                 [&](const Route& r) { return r.prefix == *prefix && r.dev == alias; });
  return found ? 0 : 1;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Waits for the child to end; its exit code, or -1 when it was killed or could not be waited for.
int exit_status(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int start_elevated(const std::string& file, const std::string& argument_list) {
  const std::string context = "Start-Process : This command cannot be run due to the error: ";
  if (file.empty()) return fail(context + platform::system_error_text(ENOENT));
  // Windows would split the list by its command-line rules; quotes are not needed by any caller
  // and are refused rather than guessed at.
  if (argument_list.find('"') != std::string::npos)
    return fail(context + "quoted arguments are not supported.");
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(file, ec);
  if (ec) return fail(context + platform::system_error_text(ec));
  if (::access(program.c_str(), X_OK) != 0) return fail(context + platform::system_error_text(errno));
  std::vector<std::string> args = words(argument_list);

  if (::geteuid() == 0) {
    auto started = platform::start_process(program, args);
    if (!started) return fail(context + started.error());
    (void)exit_status(*started);
    return 0;
  }
  auto pkexec = platform::find_host_program("pkexec");
  if (!pkexec) return fail(context + "elevation needs root or pkexec, and pkexec was not found.");
  args.insert(args.begin(), program.string());
  auto started = platform::start_process(*pkexec, args);
  if (!started) return fail(context + started.error());
  // pkexec's own codes for a dismissed or failed authentication; any other is the program's.
  const int status = exit_status(*started);
  if (status == 126 || status == 127) return fail(context + "The operation was canceled by the user.");
  return 0;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

int run(const std::vector<std::string>& argv) {
  if (argv.size() != 5 || !same_word(argv[0], "-NoProfile") || !same_word(argv[1], "-WindowStyle") ||
      !same_word(argv[2], "Hidden") || !same_word(argv[3], "-Command")) {
    return fail("powershell: expected -NoProfile -WindowStyle Hidden -Command SCRIPT");
  }
  const std::string& script = argv[4];
  if (script ==
      "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1)"
      ".InterfaceAlias") {
    return default_route_alias();
  }
  if (auto v = match(script, {"if (Get-NetRoute -DestinationPrefix ", " -InterfaceAlias ",
                              " -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }"})) {
    return route_check((*v)[0], (*v)[1]);
  }
  if (auto v = match(script, {"Start-Process -FilePath ", " -ArgumentList ", " -Verb RunAs"})) {
    return start_elevated((*v)[0], (*v)[1]);
  }
  return fail("powershell: this script is not understood here: " + script);
}

}  // namespace
}  // namespace tarnwick::tools

int main(int argc, char** argv) {
  try {
    return tarnwick::tools::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stderr);
    return 1;
  }
}
