/*
 * Puts shell scripts in front of the real `netsh` and `route` programs in a test folder. Each
 * script first appends its call, the `nft list tables` output and the optional watched file to one
 * shared journal, and then either fails the chosen `netsh` call or runs the real program. The
 * constructor sets up the folder, the journal, the `powershell` link and both scripts, and sets
 * `ok_` only if every step worked. `mark` and `journal_after` read the journal back and group its
 * lines by prefix.
 */
#include "tests/service/tunnel/tool_wrappers.hpp"
#include "tests/support/build_folder.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarnwick::tunnel::test {

namespace {

constexpr const char* kMarkPrefix = "#mark ";
constexpr const char* kWatchedPrefix = "= ";

// Single-quoted for sh; the texts written here hold no single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Falls back to a PATH lookup when `/usr/sbin/nft` is absent.
std::string nft_program() { return fs::exists("/usr/sbin/nft") ? "/usr/sbin/nft" : "nft"; }

bool write_script(const fs::path& file, const std::string& text) {
  {
    std::ofstream out(file);
    out << text;
    if (!out) return false;
  }
  std::error_code ec;
  fs::permissions(file,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  return !ec;
}

std::string wrapper(const std::string& tool, const fs::path& real, const fs::path& journal,
                    const std::string& failing, const fs::path& watched) {
  std::string script = "#!/bin/sh\n";
  std::string watch;
  if (!watched.empty())
    watch = " cat " + quoted(watched.string()) + " 2>/dev/null | sed 's/^/" + kWatchedPrefix + "/';";
  // Writes the call line first, then each table line indented by two spaces, then each watched
  // line after "= "; `journal_after` uses these prefixes to attach lines to the call above them.
  script += "{ echo \"" + tool + " $*\"; " + nft_program() + " list tables 2>&1 | sed 's/^/  /';" + watch +
            " } >> " + quoted(journal.string()) + "\n";
  // Matches all arguments joined by spaces, exactly; a match prints the message on standard output
  // and exits 1 without running the real tool.
  if (!failing.empty())
    script +=
        "if [ \"$*\" = " + quoted(failing) + " ]; then echo " + quoted(kNetshFailure) + "; exit 1; fi\n";
  // `exec` replaces the shell, so the real tool's exit code becomes the script's.
  script += "exec " + quoted(real.string()) + " \"$@\"\n";
  return script;
}

}  // namespace

ToolWrappers::ToolWrappers(const fs::path& dir, const std::string& failing_netsh, const fs::path& watched)
    : dir_(dir), journal_(dir / "journal") {
  const fs::path real = test_support::build_bin() / "system32";
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return;
  // Creates the journal empty, truncating any earlier one.
  std::ofstream(journal_).flush();
  fs::create_symlink(real / "powershell", dir_ / "powershell", ec);
  if (ec) return;
  ok_ = write_script(dir_ / "netsh", wrapper("netsh", real / "netsh", journal_, failing_netsh, watched)) &&
        write_script(dir_ / "route", wrapper("route", real / "route", journal_, {}, watched));
}

void ToolWrappers::mark(const std::string& name) const {
  std::ofstream(journal_, std::ios::app) << kMarkPrefix << name << "\n";
}

std::vector<JournalEntry> ToolWrappers::journal() const { return journal_after({}); }

std::vector<JournalEntry> ToolWrappers::journal_after(const std::string& name) const {
  std::ifstream in(journal_);
  std::vector<JournalEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(kMarkPrefix, 0) == 0) {
      // A matching mark discards everything read so far, so the result starts after the last such
      // mark.
      if (!name.empty() && line.substr(std::string(kMarkPrefix).size()) == name) entries.clear();
    } else if (line.rfind("  ", 0) == 0) {
      if (!entries.empty()) entries.back().tables += line.substr(2) + "\n";
    } else if (line.rfind(kWatchedPrefix, 0) == 0) {
      if (!entries.empty()) entries.back().watched += line.substr(std::string(kWatchedPrefix).size()) + "\n";
    } else {
      // Every other line, blank ones included, starts a new entry.
      entries.push_back({line, {}, {}});
    }
  }
  return entries;
}

}  // namespace tarnwick::tunnel::test
