// The framework commands the page may call, and the window-label patterns they are granted by.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "client/shell/glob.hpp"
#include "client/shell/grant.hpp"
#include "lib/webview/framework_commands.hpp"

namespace tarnwick::shell {
namespace {

// Each case asks whether a command from a window label, called locally or not, is admitted. The
// framework commands granted here pass only from the exact, case-sensitive label "main" and a
// local caller. The window commands that change state, and the autostart and updater commands, are
// refused even from "main". vpn_connect passes from any label, but a call that is not local is
// still refused.
TEST(Grant, JudgesCallsByCommandWindowAndOrigin) {
  const auto grant = page_grant();
  // page_grant returns an expected-like value, so its error text is printed when building the
  // grant fails.
  ASSERT_TRUE(grant.has_value()) << grant.error();
  struct Case {
    std::string_view command, window;
    bool local, admitted;
  };
  const Case cases[] = {
      {"plugin:window|title", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:tray|set_tooltip", "main", true, true},
      {"plugin:window|title", "settings", true, false},
      {"plugin:window|title", "Main", true, false},
      {"plugin:window|title", "main2", true, false},
      {"plugin:window|title", "", true, false},
      {"plugin:window|title", "main", false, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:autostart|disable", "main", true, false},
      {"plugin:autostart|is_enabled", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download", "main", true, false},
      {"plugin:updater|install", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, false},
      {"plugin:window|title ", "main", true, false},
      {"Plugin:window|title", "main", true,
       true},  // not a framework name: the client's dispatcher refuses it
      {"vpn_connect", "main", true, true},
      {"vpn_connect", "other", true, true},
      {"vpn_connect", "main", false, false},
      {"no_such_command", "main", true, true},  // the dispatcher answers "not found"
  };
  // On a mismatch the message names the command, the window and whether the call was local, so the
  // failing row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(grant->admits(c.command, c.window, c.local), c.admitted)
        << c.command << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

// A denied record overrides the default grant for that one command, here for every label that
// begins with "m", including "main". Commands that are not denied keep their grant.
TEST(Grant, DenialWinsOverAGrant) {
  auto grant = page_grant();
  ASSERT_TRUE(grant.has_value());
  // A GrantRecord lists compiled window patterns. The pattern "m*" is valid, so compile's result
  // is dereferenced without a check.
  grant->denied["plugin:window|title"].push_back(GrantRecord{{*Glob::compile("m*")}});
  EXPECT_FALSE(grant->admits("plugin:window|title", "main", true));
  EXPECT_TRUE(grant->admits("plugin:window|theme", "main", true));
}

// Checks the framework's core command list: 92 names, all in the "plugin:<name>|<command>" form,
// spread over nine plugins.
TEST(Grant, HoldsTheNineCoreDefaultSets) {
  const auto& commands = webview::kCoreDefaultCommands;
  EXPECT_EQ(commands.size(), 92u);
  EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
  // The list is sorted, so adjacent_find finding no equal neighbours shows that no name is
  // repeated.
  EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());
  std::map<std::string, int> per_plugin;
  for (const std::string_view command : commands) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    const std::size_t bar = command.find('|');
    ASSERT_NE(bar, std::string_view::npos) << command;
    // The plugin name sits between the 7-character "plugin:" prefix and the bar. For
    // "plugin:window|title" the bar is at 13, so substr(7, 6) gives "window".
    ++per_plugin[std::string(command.substr(7, bar - 7))];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));

  // The page grant is exactly this list: one record per command, whose only window pattern is
  // "main", and nothing denied.
  const auto grant = page_grant();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->granted.size(), 92u);
  EXPECT_TRUE(grant->denied.empty());
  for (const auto& [command, records] : grant->granted) {
    ASSERT_EQ(records.size(), 1u) << command;
    ASSERT_EQ(records[0].windows.size(), 1u);
    EXPECT_EQ(records[0].windows[0].pattern(), "main");
    EXPECT_TRUE(grant->admits(command, "main", true)) << command;
  }
}

// A pattern must match the whole label, with case kept. "*" matches any run of characters, the
// empty one included, and "?" matches exactly one character. "[...]" matches one character from a
// set, which may use ranges and a leading "!" to negate it. A "]" placed first in a set is taken
// literally, and a backslash escapes the character after it.
TEST(Glob, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false},    {"main", "main2", false},
      {"main", "mai", false},    {"m*", "main", true},       {"m*", "m", true},
      {"*", "", true},           {"*n", "main", true},       {"*a*n", "xaxxn", true},
      {"*a*n", "xaxxm", false},  {"ma?n", "main", true},     {"ma?n", "man", false},
      {"[mn]ain", "nain", true}, {"[!m]ain", "main", false}, {"[!m]ain", "rain", true},
      {"w[0-9]", "w7", true},    {"w[0-9]", "wx", false},    {"[]]", "]", true},
      {"a\\*b", "a*b", true},    {"a\\*b", "axb", false},    {"", "", true},
      {"", "main", false},
  };
  for (const Case& c : cases) {
    const auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An unclosed set, "[!]" and a trailing backslash each make compile return no value.
  EXPECT_FALSE(Glob::compile("main[").has_value());
  EXPECT_FALSE(Glob::compile("[!]").has_value());
  EXPECT_FALSE(Glob::compile("main\\").has_value());
}

}  // namespace
}  // namespace tarnwick::shell
