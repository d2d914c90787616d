#pragma once
// A system folder for the service whose `netsh` and `route` are wrappers around the real
// stand-ins: each call is passed on with the same arguments, except one chosen `netsh` call that
// fails the way netsh does (a message on standard output, exit code 1). Every call is first
// appended to a journal, together with the nftables tables of the namespace it ran in, so a test
// can see what was in place at each step, and with it the content of one file the test names
// (the service manager's record of reported states, for instance). `powershell` is the real one.
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::tunnel::test {

inline constexpr const char* kNetshFailure = "Le paramètre est incorrect.";

struct JournalEntry {
  std::string call;     // "netsh <arguments>" or "route <arguments>"
  std::string tables;   // `nft list tables` at that moment
  std::string watched;  // the watched file's content at that moment ("" when none or missing)
};

class ToolWrappers {
 public:
  // `failing_netsh`: the arguments of the netsh call that fails, joined by single spaces; empty
  // when every call goes through. `watched`: a file whose content each entry records.
  ToolWrappers(const std::filesystem::path& dir, const std::string& failing_netsh = {},
               const std::filesystem::path& watched = {});
  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::vector<JournalEntry> journal() const;
  // Appends a line of the test's own, to find where a later phase begins.
  void mark(const std::string& name) const;
  // Entries after the mark `name` (all of them when it is missing).
  std::vector<JournalEntry> journal_after(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path journal_;
  bool ok_ = false;
};

}  // namespace tarnwick::tunnel::test
