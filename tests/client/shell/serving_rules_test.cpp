// The rules behind an answer of the page's origin, on inputs the page itself never sends: the
// path of a URL, the key of a path, the content type and the policy text.
#include <gtest/gtest.h>

#include <vector>

#include "client/shell/asset_path.hpp"
#include "client/shell/content_type.hpp"
#include "client/shell/page_policy.hpp"

namespace tarnwick::shell {
namespace {

// Every URL is matched against this origin; one that differs in letter case, has a longer host or
// has no slash before its query falls back to index.html.
constexpr std::string_view kOrigin = "app://localhost";

// Each URL goes through request_path, and that result goes through asset_key. The path drops the
// leading slash and one trailing slash, so "/js//" gives "js/". A bare origin, query or fragment
// becomes index.html, while "//" gives an empty path. The key puts a slash in front and drops
// every trailing one, so "js/" becomes "/js".
TEST(AssetPath, UrlToPathToKey) {
  struct Case {
    std::string_view url, path, key;
  };
  // Escapes decode in either hex case, while a malformed %zz or a cut-off %4 stays as written.
  // Each invalid UTF-8 byte turns into the same three bytes. Backslashes become slashes and a
  // leading ./ is dropped only in the key, where .. segments are kept.
  const Case cases[] = {
      {"app://localhost", "index.html", "/index.html"},
      {"app://localhost/?x=1", "index.html", "/index.html"},
      {"app://localhost/#/home", "index.html", "/index.html"},
      {"app://localhost//", "", "/"},
      {"app://localhost/js/", "js", "/js"},
      {"app://localhost/js//", "js/", "/js"},
      {"app://localhost/a%2Fb%5Cc", "a/b\\c", "/a/b/c"},
      {"app://localhost/a%2fb", "a/b", "/a/b"},
      {"app://localhost/%41%zz%4", "A%zz%4", "/A%zz%4"},
      {"app://localhost/%C3%A9t%C3%A9.js", "\xC3\xA9t\xC3\xA9.js", "/\xC3\xA9t\xC3\xA9.js"},
      {"app://localhost/%FFx%C3", "\xEF\xBF\xBDx\xEF\xBF\xBD", "/\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"app://localhost/./a/../b", "./a/../b", "/a/../b"},
      {"app://localhost/a/%2E%2E/b", "a/../b", "/a/../b"},
      {"app://localhost?/js/app.js", "index.html", "/index.html"},
      {"APP://LOCALHOST/js/app.js", "index.html", "/index.html"},
      {"app://localhost.evil/js/app.js", "index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    const std::string path = request_path(c.url, kOrigin);
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(asset_key(path), c.key) << c.url;
  }
}

// A recognised signature in the body decides the type whatever the path. Without one, the ending
// after the last dot of the last segment counts, compared exactly. With neither, the answer is
// text/html. An empty body still takes its type from the ending.
TEST(ContentType, SignatureFirstThenEnding) {
  struct Case {
    std::string_view path, body, type;
  };
  using namespace std::string_view_literals;
  // Markup is found after white space and in any letter case, but <bar> is not an opening. The
  // .svg ending wins over both the XML and the HTML signatures.
  const Case cases[] = {
      {"index.html", "<!DOCTYPE html>\n<html>", "text/html"},
      {"app.js", "<!doctype html><html>", "text/html"},  // the page served for a script path
      {"app.js", " \n\t<HTML lang=\"fr\">", "text/html"},
      {"app.js", "<bar>", "text/javascript"},  // not a markup opening
      {"app.js",
       "\xEF\xBB\xBF"
       "const a = 1;",
       "text/javascript"},  // plain-text match is no match
      {"style.css", "body{}", "text/css"},
      {"fonts/x.woff2", "wOF2\0\1\0\0"sv, "application/font-woff"},
      {"fonts/x.bin", "wOFF\0\1\0\0"sv, "application/font-woff"},
      {"style.css", "\x89PNG\r\n\x1A\n...."sv, "image/png"},
      {"a", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"a", "GIF89a...", "image/gif"},
      {"a", "%PDF-1.7", "application/pdf"},
      {"a", "PK\3\4....", "application/zip"},
      {"feed", "<?xml version=\"1.0\"?>", "text/xml"},
      {"logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"logo.svg", "<html><svg/>", "image/svg+xml"},
      {"data.json", "{}", "application/json"},
      {"notes.unknown", "plain words", "text/html"},
      {"README", "plain words", "text/html"},
      {"js", "var x;", "text/html"},      // a name without a dot has no ending
      {"APP.JS", "var x;", "text/html"},  // endings compare exactly
      {"a.b/c", "var x;", "text/html"},
      {"empty.css", "", "text/css"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path << " / " << c.body;
}

// The hashes go after 'self' in script-src, in their given order. 'self' is added only when
// missing, and the directive name is found in any case and kept as written. A policy without
// script-src gets one at its end, and spaces and empty ';;' directives are squeezed out.
TEST(PagePolicy, AddsSelfAndTheHashesToTheScriptSources) {
  const std::vector<std::string_view> hashes = {"'sha256-A='", "'sha256-B='"};
  struct Case {
    std::string_view configured, expected;
  };
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
      {"script-src https://cdn.example", "script-src https://cdn.example 'self' 'sha256-A=' 'sha256-B='"},
      {"default-src 'none'", "default-src 'none'; script-src 'self' 'sha256-A=' 'sha256-B='"},
      {"  img-src  data: ;; SCRIPT-SRC 'self' ", "img-src data:; SCRIPT-SRC 'self' 'sha256-A=' 'sha256-B='"},
      {"", "script-src 'self' 'sha256-A=' 'sha256-B='"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_policy(c.configured, hashes), c.expected) << c.configured;
  // With no hashes the policy comes back unchanged and gets no script-src.
  EXPECT_EQ(page_policy("default-src 'self'; style-src 'self' 'unsafe-inline'", {}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'");
}

}  // namespace
}  // namespace tarnwick::shell
