// The application context the framework is built from, with its values from the build settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "client/shell/context.hpp"
#include "client/shell/context_thread.hpp"

namespace tarnwick::shell {
namespace {

// Splits on every dot and joins the labels back in reverse order, so "tarnwick.com" becomes
// "com.tarnwick"; the test uses it to rebuild the identifier from the same domain macro the build
// uses.
std::string reversed_domain(std::string domain) {
  std::vector<std::string> labels;
  std::stringstream in(domain);
  for (std::string label; std::getline(in, label, '.');) labels.push_back(label);
  std::string out;
  // A dot goes in front of a label only once output has started, so no dot leads or trails a
  // non-empty result.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) out += (out.empty() ? "" : ".") + *it;
  return out;
}

// The version is checked against both a literal and the TW_PROJECT_VERSION macro, so the build
// setting and the expected value must move together.
TEST(BuildContext, CarriesTheProgramsConstants) {
  const auto context = build_context(build_settings(), EmbeddedAssets::embedded());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->product_name, "Tarnwick");
  EXPECT_EQ(context->version, "0.2.44");
  EXPECT_EQ(context->version, TW_PROJECT_VERSION);
  EXPECT_EQ(context->identifier, reversed_domain(TARNWICK_WEB_DOMAIN) + ".desktop");
  EXPECT_EQ(context->description, "Tarnwick - client Windows");

  const BuildSettings settings = build_settings();
  // The updater has exactly one endpoint, an https URL on the same configured web domain.
  EXPECT_EQ(settings.updater.endpoints,
            std::vector<std::string>{std::string("https://") + TARNWICK_WEB_DOMAIN + "/updates/latest.json"});

  // The window icons keep the icon file's directory order, smallest side first.
  std::vector<int> sides;
  for (const auto& icon : context->window_icons) sides.push_back(icon.width);
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_EQ(context->default_icon.width, 16);
  EXPECT_EQ(context->default_icon.height, 16);
  // 16 × 16 pixels × 4 RGBA bytes gives 1024 bytes.
  ASSERT_EQ(context->default_icon.rgba.size(), 1024u);
  // At least one non-zero byte shows that real image data was decoded into the buffer.
  EXPECT_TRUE(std::any_of(context->default_icon.rgba.begin(), context->default_icon.rgba.end(),
                          [](std::uint8_t b) { return b != 0; }));
}

// The version is held to the same reading as the updater's, which must parse it at every check.
TEST(BuildContext, RefusesAVersionTheUpdaterCannotRead) {
  // Each is refused in turn: a missing patch number, a leading zero, a numeric pre-release with a
  // leading zero, an empty build suffix after '+', and a major number one past the largest
  // unsigned 64-bit value.
  for (const char* version : {"0.2", "0.02.44", "0.2.44-01", "0.2.44+", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(version);
    BuildSettings settings = build_settings();
    settings.version = version;
    const auto context = build_context(settings, EmbeddedAssets::embedded());
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error(), "the version \"" + std::string(version) + "\" is not a semantic version");
  }
  BuildSettings settings = build_settings();
  // A pre-release tag together with build metadata is still accepted.
  settings.version = "0.2.44-rc.1+linux";
  EXPECT_TRUE(build_context(settings, EmbeddedAssets::embedded()).has_value());
}

// At start-up the context is built on a thread of its own; a construction that fails ends the
// client with its fixed line, and the cause follows it instead of being lost.
TEST(BuildContext, OnItsThreadAFailureWritesItsCauseAfterTheFixedLine) {
  BuildSettings settings = build_settings();
  settings.version = "0.2";
  std::ostringstream errors;
  // The factory runs on its own thread. A failure comes back as the code 101 and writes the fixed
  // line, then a "cause : " line with the factory's message, to the given stream.
  const auto failed = build_context_on_thread(
      [&settings] { return build_context(settings, EmbeddedAssets::embedded()); }, errors);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), 101);
  EXPECT_EQ(errors.str(),
            "the generated application context failed during its creation\n"
            "cause : the version \"0.2\" is not a semantic version\n");

  // A successful build writes nothing to the stream and hands the context back.
  std::ostringstream none;
  const auto built = build_context_on_thread(
      [] { return build_context(build_settings(), EmbeddedAssets::embedded()); }, none);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->version, build_settings().version);
  EXPECT_EQ(none.str(), "");
}

// The assets callback maps a URL to a response carrying a status, a content type, a body and the
// policy that goes with the page.
TEST(BuildContext, ServesThePageAndJudgesCalls) {
  const auto context = build_context(build_settings(), EmbeddedAssets::embedded());
  ASSERT_TRUE(context.has_value()) << context.error();
  ASSERT_TRUE(context->assets);
  const auto page = context->assets("app://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.content_security_policy.find("connect-src 'self' ipc: http://ipc.localhost"),
            std::string::npos);
  EXPECT_NE(page.content_security_policy.find("script-src 'self' 'sha256-"), std::string::npos);
  // The length of the policy text is pinned, so any change to the policy makes this check fail
  // until the test is updated.
  EXPECT_EQ(kContentSecurityPolicy.size(), 162u);

  // The title command is granted for "main", set_title is refused, and the same title command is
  // refused once the third argument is false.
  ASSERT_TRUE(context->grant);
  EXPECT_TRUE(context->grant("plugin:window|title", "main", true));
  EXPECT_FALSE(context->grant("plugin:window|set_title", "main", true));
  EXPECT_FALSE(context->grant("plugin:window|title", "main", false));
}

}  // namespace
}  // namespace tarnwick::shell
