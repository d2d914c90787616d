// The API's endpoint and the application identifier follow the web domain at every configure of
// an existing tree, unless given; configure refuses an endpoint that is not https and an
// identifier that the single-instance facility (a GApplication id) would refuse at every start.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

using tarnwick::test_support::read_file;
using tarnwick::test_support::RunResult;
using tarnwick::test_support::TempDir;

namespace {

// The two values that configure writes, one per line, into the tree's settings file; the defaulted
// equality lets EXPECT_EQ compare whole results.
struct Settings {
  std::string api_base, app_identifier;
  bool operator==(const Settings&) const = default;
};

// Lets gtest print a Settings on a failed comparison instead of dumping its raw bytes.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{" << s.api_base << ", " << s.app_identifier << "}";
}

// CMake's message as one line: it wraps and indents long ones.
std::string message_of(const RunResult& result) {
  std::string flat;
  for (const char c : result.err) {
    const bool space = c == ' ' || c == '\n';
    // A space or newline is kept only as one space, and only after a character that is not one, so
    // runs collapse and leading breaks vanish: "a\n  b" becomes "a b".
    if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
  }
  return flat;
}

class BuildSettings : public ::testing::Test {
 protected:
  // One configure of the scratch tree with these -D options.
  RunResult configure(const std::vector<std::string>& options) { return configure({}, options); }
  RunResult configure(std::vector<std::string> argv, const std::vector<std::string>& options) {
    // The cmake call comes first, then any extra arguments such as -C, then every option as -D,
    // all against the same tree, so successive calls reconfigure that tree instead of starting
    // afresh.
    argv.insert(argv.begin(), {TW_CMAKE, "-S", TW_SCRATCH_PROJECT, "-B", tree.path().string()});
    for (const auto& option : options) argv.push_back("-D" + option);
    return tarnwick::test_support::run(argv);
  }
  // The values a configure with these options leaves, or a failure and nothing.
  Settings configured(const std::vector<std::string>& options) {
    const RunResult result = configure(options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A failed configure yields empty text, and text with no newline returns an empty Settings, so
    // a failure shows up as mismatched values and not as an out-of-range read.
    const std::string text = result.exit_code == 0 ? read_file(tree.path() / "settings") : "";
    const auto end = text.find('\n');
    if (end == std::string::npos) return {};
    // The second line runs up to the next newline; if there is none, npos minus the offset is huge
    // and substr takes the rest of the text.
    return {text.substr(0, end), text.substr(end + 1, text.find('\n', end + 1) - end - 1)};
  }
  // There is one tree per test, so each configure sees what the earlier ones left in the cache.
  TempDir tree{"tw-build-settings"};
};

TEST_F(BuildSettings, DerivedValuesFollowTheDomainAndGivenOnesWin) {
  // Each step reuses the tree: changing the domain re-derives both values until one of them is
  // given.
  EXPECT_EQ(configured({"TARNWICK_WEB_DOMAIN=first.example"}),
            (Settings{"https://first.example/api/v1/index.php", "example.first.desktop"}));
  EXPECT_EQ(configured({"TARNWICK_WEB_DOMAIN=second.example"}),
            (Settings{"https://second.example/api/v1/index.php", "example.second.desktop"}));
  EXPECT_EQ(configured({"TARNWICK_API_BASE=https://api.elsewhere.example/v2/index.php"}),
            (Settings{"https://api.elsewhere.example/v2/index.php", "example.second.desktop"}));
  EXPECT_EQ(configured({"TARNWICK_WEB_DOMAIN=third.example", "TARNWICK_APP_IDENTIFIER=org.other.desktop"}),
            (Settings{"https://api.elsewhere.example/v2/index.php", "org.other.desktop"}));
  // Values given once stay in the cache, so a later domain no longer moves them.
  EXPECT_EQ(configured({"TARNWICK_WEB_DOMAIN=fourth.example"}),
            (Settings{"https://api.elsewhere.example/v2/index.php", "org.other.desktop"}))
      << "given values stay given";
  // Giving an empty value returns that setting to derivation from the last domain, here
  // fourth.example.
  EXPECT_EQ(configured({"TARNWICK_API_BASE=", "TARNWICK_APP_IDENTIFIER="}),
            (Settings{"https://fourth.example/api/v1/index.php", "example.fourth.desktop"}))
      << "emptied, they are derived again";
}

// A tree configured while the derived values were cached holds them under their former help texts.
TEST_F(BuildSettings, ValuesCachedByEarlierConfiguresFollowTheDomainAgain) {
  // Seeds the cache with entries in the form older trees held them, help texts included, and then
  // checks that a new domain still re-derives them.
  const auto former = tree.path() / "former-cache.cmake";
  std::ofstream(former)
      << ("set(TARNWICK_WEB_DOMAIN \"old.example\" CACHE STRING \"\")\n"
          "set(TARNWICK_API_BASE \"https://old.example/api/v1/index.php\" CACHE STRING \"The API's "
          "endpoint\")\n"
          "set(TARNWICK_APP_IDENTIFIER \"example.old.desktop\" CACHE STRING \"Application identifier: the "
          "web "
          "domain reversed, then .desktop (a second launch finds the first by it)\")\n");
  // -C loads the file as the initial cache before the first configure runs.
  ASSERT_EQ(configure({"-C", former.string()}, {}).exit_code, 0);
  EXPECT_EQ(configured({"TARNWICK_WEB_DOMAIN=new.example"}),
            (Settings{"https://new.example/api/v1/index.php", "example.new.desktop"}));
}

TEST_F(BuildSettings, AnApiAddressThatIsNotHttpsIsRefused) {
  // The addresses cover plain http, no scheme, an empty host, a leading space and another scheme;
  // each one must fail with the same phrase.
  for (const char* base :
       {"http://tarnwick.com/api/v1/index.php", "tarnwick.com/api/v1/index.php", "https:///api/v1/index.php",
        " https://tarnwick.com/api/v1/index.php", "ftp://tarnwick.com/api/v1/index.php"}) {
    const RunResult result = configure({std::string("TARNWICK_API_BASE=") + base});
    EXPECT_NE(result.exit_code, 0) << base;
    EXPECT_NE(message_of(result).find("is not an https address"), std::string::npos) << base << "\n"
                                                                                     << result.err;
  }
  // An https address with an explicit port is accepted as it is.
  EXPECT_EQ(configured({"TARNWICK_API_BASE=https://tarnwick.com:8443/api/v1/index.php"}).api_base,
            "https://tarnwick.com:8443/api/v1/index.php");
}

// What configure accepts is what GLib takes as an application id, ending in .desktop.
TEST_F(BuildSettings, TheIdentifierRuleIsTheFacilitysOwn) {
  // 247 letters plus the 8 characters of ".desktop" make 255; the "b" variant makes 256, so both
  // sides of the length limit are tried.
  const std::string longest = std::string(247, 'a') + ".desktop";  // 255 characters
  for (const std::string& id :
       {std::string("com.tarnwick.desktop"), std::string("uk.co.my-vpn.desktop"),
        std::string("com._a_b.desktop"), std::string("com.-a.desktop"), std::string("com.1and1.desktop"),
        std::string("9com.x.desktop"), std::string("com..x.desktop"), std::string(".com.x.desktop"),
        std::string("com.tar wick.desktop"), std::string("com.tarnwick.desktop."),
        std::string("com.t\xC3\xA9.desktop"), std::string("desktop"), longest, "b" + longest}) {
    // GLib's own check decides what each identifier should do, so the expectation follows the
    // library rather than a hand-written list.
    const bool facility_takes_it = g_application_id_is_valid(id.c_str()) && id.ends_with(".desktop");
    const RunResult result = configure({"TARNWICK_APP_IDENTIFIER=" + id});
    EXPECT_EQ(result.exit_code == 0, facility_takes_it) << id << "\n" << result.err;
  }
}

TEST_F(BuildSettings, ADomainWhoseIdentifierTheFacilityRefusesNeedsOneGiven) {
  // Reversing 1and1.com gives com.1and1.desktop, whose middle element begins with a digit, so the
  // derived identifier is refused and configure fails.
  const RunResult refused = configure({"TARNWICK_WEB_DOMAIN=1and1.com"});
  EXPECT_NE(refused.exit_code, 0);
  for (const char* words : {"\"com.1and1.desktop\"", "derived from TARNWICK_WEB_DOMAIN \"1and1.com\"",
                            "give TARNWICK_APP_IDENTIFIER explicitly", "begin with a digit"})
    EXPECT_NE(message_of(refused).find(words), std::string::npos) << words << "\n" << refused.err;

  // Giving the identifier explicitly lifts the refusal, while the endpoint still follows the
  // domain.
  EXPECT_EQ(configured({"TARNWICK_APP_IDENTIFIER=com.oneandone.desktop"}),
            (Settings{"https://1and1.com/api/v1/index.php", "com.oneandone.desktop"}));
}

}  // namespace
