// The main window's navigation guard over addresses as the framework's parser splits them.
#include <gtest/gtest.h>

#include "client/shell/navigation.hpp"
#include "lib/webview/url.hpp"

namespace tarnwick::shell {
namespace {

TEST(NavigationGuard, KeepsTheViewOnTheClientsOwnPage) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost/index.html?encore#haut", true},
      {"APP://LOCALHOST/", true},        // the parser gives scheme and host in lower case
      {"app://localhost:1430/", false},  // a port makes another origin
      {"app://other/x", false},
      {"app://localhost.evil.test/", false},
      {"http://localhost/", false},  // a loopback web server is any local program's
      {"http://localhost:1430/any/path?q=1#f", false},
      {"http://127.0.0.1/", false},
      {"https://localhost/", false},
      {"http://evil.com/localhost", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"https://tarnwick.com/checkout.php?plan=monthly", false},
  };
  for (const auto& c : cases) {
    auto target = webview::parse_target(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(navigation_guard(*target), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace tarnwick::shell
