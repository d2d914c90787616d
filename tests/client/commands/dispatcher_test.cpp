/*
 * Drives invoke_handler, the command dispatcher, through a TestApp to check how command names and
 * arguments are matched. The fixture manages AppSettings and Places for a fresh profile.
 * call_inline then invokes a command, requires that it was handled and answered before the
 * dispatcher returned, and reads that answer without waiting. The tests check that only exact
 * names are handled, that wrong or missing arguments are refused with the framework's messages and
 * change no setting or file, that extra members are ignored, and that each switch's set and status
 * pair touches its own flag and the settings file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::commands::AppSettings;
using tarnwick::commands::invoke_handler;
using tarnwick::test::Answer;
using tarnwick::test::rejected;
using tarnwick::test::resolved;

namespace {

class Dispatcher : public ::testing::Test {
 protected:
  // Both states are managed so every command finds what it reads; the last test shows the switches
  // are refused without AppSettings.
  Dispatcher() {
    app.app.state().manage(AppSettings{profile.places()});
    app.app.state().manage(profile.places());
  }
  // Valid only because the constructor managed AppSettings.
  AppSettings& settings() { return *app.app.try_state<AppSettings>(); }
  fs::path settings_file() const { return profile.tarnwick_dir() / "settings.json"; }
  // An inline command: answered before the dispatcher returns.
  Answer call_inline(const std::string& name, json args = json::object()) {
    auto made = app.invoke(invoke_handler, name, std::move(args));
    EXPECT_TRUE(made.handled) << name;
    EXPECT_TRUE(made.answered()) << name << " runs inline";
    // A zero wait suffices since the answer must already exist; a missing one becomes a rejected
    // "no answer" so the comparison fails visibly.
    return made.wait(std::chrono::seconds(0)).value_or(rejected("no answer"));
  }
  tarnwick::test::Profile profile;
  tarnwick::test::TestApp app;
};

TEST_F(Dispatcher, NamesAreComparedWhole) {
  // Near misses of real names, other case, white space and the framework's own: none is handled
  // and nothing runs.
  for (const char* name : {"tray_set ", " tray_set", "TRAY_SET", "Tray_set", "tray_se", "tray_sett",
                           "tray_set\n", "credentials_saves", "vpn_stat", "vpn_statss", "api_config_",
                           "api_config_gen", "", "plugin:window|close", "check_updates", "autostart"}) {
    // Every name gets arguments that would satisfy tray_set and credentials_save, so a wrongly
    // matched name would change a flag or write a file, which the checks below would catch.
    auto made = app.invoke(invoke_handler, name, {{"enabled", false}, {"email", "e"}, {"password", "p"}});
    EXPECT_FALSE(made.handled) << "'" << name << "'";
  }
  EXPECT_TRUE(settings().close_to_tray.load());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(profile.tarnwick_dir() / "credentials.bin"));

  // Look-alike pairs reach their own commands.
  EXPECT_EQ(call_inline("credentials_saved"), resolved("false"));
  EXPECT_EQ(call_inline("credentials_save", {{"email", "e"}, {"password", "p"}}), resolved("true"));
  EXPECT_EQ(call_inline("credentials_saved"), resolved("true"));
  EXPECT_EQ(call_inline("tray_status"), resolved("true"));
  // tray_set answers the value it set, here false.
  EXPECT_EQ(call_inline("tray_set", {{"enabled", false}}), resolved("false"));
}

TEST_F(Dispatcher, ArgumentsOfTheWrongKindOrMissingChangeNothing) {
  // Keys are matched by exact case, an array in place of an object counts as missing the key, and
  // a value of the wrong JSON type is named with its kind in the message.
  struct Case {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"tray_set",
       {{"enabled", "true"}},
       R"(invalid args `enabled` for command `tray_set`: expected a boolean, got string "true")"},
      {"tray_set",
       {{"enabled", 1}},
       "invalid args `enabled` for command `tray_set`: expected a boolean, got number 1"},
      {"tray_set",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `tray_set`: expected a boolean, got null"},
      {"tray_set",
       {{"Enabled", false}},
       "invalid args `enabled` for command `tray_set`: command tray_set missing required key enabled"},
      {"killswitch_set", json::array({true}),
       "invalid args `enabled` for command `killswitch_set`: command killswitch_set missing required key "
       "enabled"},
      {"credentials_save",
       {{"email", "e"}},
       "invalid args `password` for command `credentials_save`: command credentials_save missing required "
       "key password"},
      {"log_app", json::object(),
       "invalid args `msg` for command `log_app`: command log_app missing required key msg"},
      {"open_url",
       {{"url", {{"href", "https://x"}}}},
       "invalid args `url` for command `open_url`: expected a string, got an object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_inline(c.name, c.args), rejected(c.error)) << c.name << c.args.dump();
  // The start-at-log-on commands read their argument before they look for the facility.
  EXPECT_EQ(
      call_inline("autostart_set", {{"enabled", "true"}}),
      rejected(
          R"(invalid args `enabled` for command `autostart_set`: expected a boolean, got string "true")"));
  // autostart_status has no argument to check, so it reaches the missing facility and is refused
  // with the state error for `autostart`.
  EXPECT_EQ(call_inline("autostart_status"),
            rejected("state not managed for field `autostart` on command `autostart_status`"));
  // None of the refused calls changed a flag or wrote a file, not even the client log.
  EXPECT_TRUE(settings().close_to_tray.load());
  EXPECT_FALSE(settings().kill_switch.load());
  EXPECT_EQ(call_inline("tray_status"), resolved("true"));
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(profile.tarnwick_dir() / "credentials.bin"));
  EXPECT_FALSE(fs::exists(profile.tarnwick_dir() / "app.log"));
}

TEST_F(Dispatcher, MembersNoParameterNamesAreIgnored) {
  // Extra members are ignored; the set also rewrites the whole settings file with all five flags
  // in alphabetical key order.
  EXPECT_EQ(call_inline("minimized_set", {{"enabled", true}, {"window", "main"}, {"app", 3}}),
            resolved("true"));
  // The status command ignores its stray enabled false and still answers true.
  EXPECT_EQ(call_inline("minimized_status", {{"enabled", false}}), resolved("true"));
  EXPECT_EQ(
      tarnwick::test::read_file(settings_file()),
      R"({"auto_update":true,"auto_vpn":false,"close_to_tray":true,"kill_switch":false,"start_minimized":true})");
  EXPECT_EQ(call_inline("app_info", {{"x", 1}}),
            resolved(R"x({"name":"Tarnwick","version":"0.2.44","server":"Canada (ca1)"})x"));
}

TEST_F(Dispatcher, EachSwitchHasItsOwnPair) {
  // A pointer to member lets one loop check every pair against its own AppSettings flag.
  struct Pair {
    const char* set;
    const char* status;
    std::atomic<bool> AppSettings::*flag;
  } pairs[] = {
      {"tray_set", "tray_status", &AppSettings::close_to_tray},
      {"minimized_set", "minimized_status", &AppSettings::start_minimized},
      {"autovpn_set", "autovpn_status", &AppSettings::auto_vpn},
      {"killswitch_set", "killswitch_status", &AppSettings::kill_switch},
      {"update_set", "update_status", &AppSettings::auto_update},
  };
  for (const auto& p : pairs) {
    // Each flag is flipped from its current value, so the check holds whatever the default is.
    const bool flipped = !(settings().*p.flag).load();
    EXPECT_EQ(call_inline(p.set, {{"enabled", flipped}}), resolved(flipped ? "true" : "false")) << p.set;
    EXPECT_EQ((settings().*p.flag).load(), flipped) << p.set;
    EXPECT_EQ(call_inline(p.status), resolved(flipped ? "true" : "false")) << p.status;
  }
  // Every flag ends opposite to where it started, and each set was written through to the file.
  EXPECT_EQ(
      tarnwick::test::read_file(settings_file()),
      R"({"auto_update":false,"auto_vpn":true,"close_to_tray":false,"kill_switch":true,"start_minimized":true})");
}

// Nothing is managed at all, so tray_status is refused with the state error naming the `settings`
// field.
TEST(DispatcherWithoutSettings, RefusesTheSwitchesWithTheStateError) {
  tarnwick::test::Profile profile;
  tarnwick::test::TestApp bare;
  auto made = bare.invoke(invoke_handler, "tray_status");
  EXPECT_EQ(made.wait(), rejected("state not managed for field `settings` on command `tray_status`"));
}

}  // namespace
