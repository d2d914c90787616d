// The page as the client serves it: every request of the page's origin against the real
// embedded store, the policy of its HTML answers, and entries whose streams are damaged.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "client/shell/assets.hpp"
#include "client/shell/context.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::shell {
namespace {

// TW_SOURCE_DIR is fixed at build time, so the files are read from the source tree and not from
// the built store.
const std::filesystem::path kPageDir = std::filesystem::path(TW_SOURCE_DIR) / "web";

// The page's files as they lie in the source tree, keyed as the store keys them.
std::map<std::string, std::string> page_files() {
  // A std::map keeps its keys in byte order. The hash tests depend on that order.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kPageDir)) {
    // Folders are skipped; only the files themselves are keys.
    if (!entry.is_regular_file()) continue;
    // The key is "/" followed by the path relative to web/ in forward slashes. For example,
    // web/js/i18n/fr.js becomes "/js/i18n/fr.js".
    files["/" + entry.path().lexically_relative(kPageDir).generic_string()] =
        test_support::read_file(entry.path());
  }
  return files;
}

// What the client must serve for `key`: the file, with the build's web domain in the page script.
std::string expected_bytes(const std::string& key) {
  // at() throws for a key the source tree does not hold, so a wrong key in a case fails loudly.
  std::string bytes = page_files().at(key);
  // app.js is the only file whose served bytes differ from the source.
  if (key == "/js/app.js") {
    const std::string from = "const WEB_DOMAIN = 'tarnwick.com';";
    const std::size_t at = bytes.find(from);
    // If the source line is missing, the test fails here and the bytes come back unreplaced.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      // Only the domain inside the quotes changes. TARNWICK_WEB_DOMAIN is the build's value.
      bytes.replace(at, from.size(), std::string("const WEB_DOMAIN = '") + TARNWICK_WEB_DOMAIN + "';");
    }
  }
  return bytes;
}

// This produces the CSP hash-source form: 'sha256-', the base64 of the digest, and a closing
// quote.
std::string sha256_source(const std::string& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  // Base64 of a 32-byte digest is 44 characters, and EVP_EncodeBlock adds a NUL after them. 64
  // bytes hold both.
  std::array<unsigned char, 64> text{};
  const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  // n is 44 here, and the quotes and the sha256- prefix add 9 more, which gives the 53 checked
  // below.
  return "'sha256-" + std::string(reinterpret_cast<char*>(text.data()), static_cast<std::size_t>(n)) + "'";
}

std::map<std::string, std::vector<std::string>> directives(const std::string& header) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream directive_texts(header);
  std::string directive_text;
  // Directives are split on ';'. Within each one, the first word is the name and the rest are its
  // sources.
  while (std::getline(directive_texts, directive_text, ';')) {
    std::stringstream words(directive_text);
    std::string name, word;
    words >> name;
    // A directive that appears twice would let the second be ignored, so it fails the test.
    EXPECT_EQ(out.count(name), 0u) << "directive twice: " << name;
    auto& sources = out[name];
    while (words >> word) sources.push_back(word);
  }
  return out;
}

// This is the store and policy the client itself serves with, so the answers below are the
// client's own.
webview::AssetAnswer serve(std::string_view url) {
  return serve_asset(EmbeddedAssets::embedded(), kContentSecurityPolicy, url);
}

TEST(EmbeddedAssets, HoldsEveryPageFileAsServedAndRejectsNearMisses) {
  const EmbeddedAssets assets = EmbeddedAssets::embedded();
  const auto files = page_files();
  // The count pins the page at 15 files, so an added or removed file must be reflected here.
  ASSERT_EQ(files.size(), 15u);
  for (const auto& [key, bytes] : files) {
    const auto got = assets.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    // Every stored entry must equal the source file, with only the domain substituted.
    EXPECT_EQ(*got, expected_bytes(key)) << key;
  }
  // The store holds no entry beyond the page's files.
  EXPECT_EQ(embedded_asset_data().assets.size(), files.size());
  // Lookup is by exact key. A missing slash, a different case, a trailing space, a prefix, a
  // longer name, a doubled slash or a bare folder all miss.
  for (const std::string_view miss : {"", "/", "index.html", "/index.htm", "/index.html ", "/Index.html",
                                      "/js/app.j", "/js/app.jsx", "/js//app.js", "/js/i18n", "/fonts/"}) {
    EXPECT_FALSE(assets.get(miss).has_value()) << '"' << miss << '"';
  }
  // "/index.html" followed by a NUL byte, 12 bytes in all, must miss. The key is compared over its
  // full length, not up to a terminator.
  EXPECT_FALSE(assets.get(std::string_view("/index.html\0", 12)).has_value());
}

TEST(EmbeddedAssets, PageScriptCarriesTheBuildsWebDomain) {
  const auto script = EmbeddedAssets::embedded().get("/js/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find(std::string("const WEB_DOMAIN = '") + TARNWICK_WEB_DOMAIN + "';"),
            std::string::npos);
  // Everything else in the script is the source file's.
  EXPECT_EQ(*script, expected_bytes("/js/app.js"));
}

TEST(EmbeddedAssets, ScriptHashesMatchTheServedScriptsInKeyOrder) {
  const EmbeddedAssets assets = EmbeddedAssets::embedded();
  std::vector<std::string> expected;
  // Only .js files get a hash, taken in the order the map gives.
  for (const auto& [key, bytes] : page_files()) {  // std::map: byte order of keys
    if (key.ends_with(".js")) expected.push_back(sha256_source(*assets.get(key)));
  }
  // There are 12 scripts among the 15 files.
  ASSERT_EQ(expected.size(), 12u);
  // The hashes for the page come from the bytes actually served, with app.js's domain included.
  const auto hashes = assets.hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
  // Each entry is 53 characters: 44 of base64 plus 9 of quotes and prefix.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(assets.hashes("/js/app.js").size(), 12u);  // no page list of its own
}

struct ServeCase {
  std::string_view url;
  std::string_view key;  // whose bytes the answer carries
  std::string_view type;
};

TEST(AssetServer, AnswersEachRequestWithTheRightFileTypeAndPolicy) {
  // Cases that reach a file: the root, "/index", a query or fragment, %2F, a backslash, "." and
  // doubled slashes. Cases that fall back to index.html: folders, missing files, a different case,
  // "..", an undecodable %FF, and any other host, port or scheme.
  const ServeCase cases[] = {
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/", "/index.html", "text/html"},
      {"app://localhost/index.html", "/index.html", "text/html"},
      {"app://localhost/index", "/index.html", "text/html"},
      {"app://localhost/css/style.css?v=25", "/css/style.css", "text/css"},
      {"app://localhost/js/app.js?v=25", "/js/app.js", "text/javascript"},
      {"app://localhost/js/app.js", "/js/app.js", "text/javascript"},
      {"app://localhost/js/app.js#top", "/js/app.js", "text/javascript"},
      {"app://localhost/js/i18n/fr.js", "/js/i18n/fr.js", "text/javascript"},
      {"app://localhost/fonts/inter-var.woff2", "/fonts/inter-var.woff2", "application/font-woff"},
      {"app://localhost/js/", "/index.html", "text/html"},
      {"app://localhost/js/missing.js", "/index.html", "text/html"},
      {"app://localhost/JS/APP.JS", "/index.html", "text/html"},
      {"app://localhost/js%2Fapp.js", "/js/app.js", "text/javascript"},
      {"app://localhost/js/../js/app.js", "/index.html", "text/html"},
      {"app://localhost//js\\app.js", "/js/app.js", "text/javascript"},
      {"app://localhost/./js//i18n/./de.js", "/js/i18n/de.js", "text/javascript"},
      {"app://localhost/%FF.js", "/index.html", "text/html"},
      {"app://localhostevil/js/app.js", "/index.html", "text/html"},
      {"app://localhost:8080/js/app.js", "/index.html", "text/html"},
      {"https://tarnwick.example/js/app.js", "/index.html", "text/html"},
  };
  // Each answer is checked on status, type, origin, body and policy.
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    const webview::AssetAnswer answer = serve(c.url);
    // Even a fallback to index.html is a 200, never a 404.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.type);
    // The allowed origin is the page's own, whatever URL was asked for.
    EXPECT_EQ(answer.allow_origin, "app://localhost");
    EXPECT_EQ(answer.body, expected_bytes(std::string(c.key)));
    // Only answers that carry index.html have a policy; scripts, styles and fonts have none.
    EXPECT_EQ(answer.content_security_policy.empty(), c.key != "/index.html");
  }
}

TEST(AssetServer, EveryHtmlPolicyAdmitsExactlyThePageScripts) {
  const EmbeddedAssets assets = EmbeddedAssets::embedded();
  // Three ways to reach the page: the root, a folder and a missing script.
  for (const std::string_view url :
       {"app://localhost/", "app://localhost/js/", "app://localhost/nowhere.js"}) {
    SCOPED_TRACE(std::string(url));
    const std::string header = serve(url).content_security_policy;
    // Scripts are admitted by hash, never by nonce.
    EXPECT_EQ(header.find("'nonce-"), std::string::npos);
    const auto policy = directives(header);
    using Sources = std::vector<std::string>;
    // Any directive beyond these six fails the count.
    EXPECT_EQ(policy.size(), 6u);
    EXPECT_EQ(policy.at("default-src"), (Sources{"'self'"}));
    EXPECT_EQ(policy.at("style-src"), (Sources{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(policy.at("img-src"), (Sources{"'self'", "data:"}));
    EXPECT_EQ(policy.at("connect-src"), (Sources{"'self'", "ipc:", "http://ipc.localhost"}));
    EXPECT_EQ(policy.at("font-src"), (Sources{"'self'", "data:"}));
    const Sources& scripts = policy.at("script-src");
    // 'self' followed by one hash for each of the 12 scripts.
    ASSERT_EQ(scripts.size(), 13u);
    EXPECT_EQ(scripts.front(), "'self'");
    // 'self' appears only at the front.
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "'self'"), 1);
    Sources served;
    for (const auto& [key, bytes] : page_files()) {
      if (key.ends_with(".js")) served.push_back(sha256_source(*assets.get(key)));
    }
    // The hashes follow 'self' in key order and match the served bytes exactly.
    EXPECT_EQ(Sources(scripts.begin() + 1, scripts.end()), served);
  }
}

// The page tests serve web/ with a policy of their own making (tests/page/lib/server.mjs): it must
// be the one the client sends, or the page is tested under rules it never meets.
TEST(AssetServer, ThePageTestsServeTheClientsOwnPolicy) {
  // Node loads the page tests' server module from the source tree, and its policy() result is
  // written to standard output with nothing added.
  const auto node = test_support::run({TW_NODE, "--input-type=module", "-e",
                                       "import { policy } from '" TW_SOURCE_DIR
                                       "/tests/page/lib/server.mjs'; process.stdout.write(policy());"});
  ASSERT_EQ(node.exit_code, 0) << node.err;
  // The two policies must be equal byte for byte, not merely hold the same directives.
  EXPECT_EQ(node.out, serve("app://localhost/").content_security_policy);
}

// A copy of the real store in which some streams are replaced.
struct AlteredStore {
  std::vector<StoredAsset> entries;
  // emplace_back on a deque never moves the elements already in it. Earlier entries' data
  // therefore keeps referring to live bytes.
  std::deque<std::vector<std::uint8_t>> streams;  // owns the replacements; never moves them
  AssetData data;

  AlteredStore() {
    // The real data is copied first so that every other field stays as embedded.
    const AssetData& real = embedded_asset_data();
    entries.assign(real.assets.begin(), real.assets.end());
    data = real;
    // Only the asset list is replaced, pointing at the local entries.
    data.assets = entries;
  }
  template <typename Change>
  void alter(std::string_view key, Change change) {
    // The first entry with an equal key is altered, and the search stops there.
    for (StoredAsset& entry : entries) {
      if (entry.key != key) continue;
      // The entry's bytes are copied before the change, so the embedded store is never written to.
      streams.emplace_back(entry.data.begin(), entry.data.end());
      change(streams.back());
      // The entry now refers to the changed copy held in streams.
      entry.data = streams.back();
      return;
    }
    // A key that is not in the store fails the test and leaves the store unchanged.
    ADD_FAILURE() << "no entry " << key;
  }
};

TEST(AssetServer, DamagedStreamCountsAsAbsent) {
  AlteredStore store;
  // The stream is cut to half its length.
  store.alter("/js/app.js", [](auto& s) { s.resize(s.size() / 2); });        // cut short
  // A zero byte is added after the end of the stream.
  store.alter("/css/style.css", [](auto& s) { s.push_back(0); });            // bytes after the stream
  // The length is kept but every byte is replaced with 0xFF.
  store.alter("/js/i18n/fr.js", [](auto& s) { s.assign(s.size(), 0xFF); });  // not a stream at all
  // The store is built from the altered data instead of the embedded one.
  const EmbeddedAssets assets(store.data);
  for (const std::string_view key : {"/js/app.js", "/css/style.css", "/js/i18n/fr.js"}) {
    // A damaged entry reads as absent rather than partly served.
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
  // An entry that was not altered still reads normally.
  EXPECT_TRUE(assets.get("/js/i18n/de.js").has_value());

  // A damaged script falls back to index.html like a missing file would: status 200, HTML type,
  // and the policy attached.
  const auto answer = serve_asset(assets, kContentSecurityPolicy, "app://localhost/js/app.js?v=25");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/html");
  EXPECT_EQ(answer.body, expected_bytes("/index.html"));
  EXPECT_FALSE(answer.content_security_policy.empty());
}

// Once index.html is unreadable, a fallback has nothing to serve.
TEST(AssetServer, WithoutAReadablePageAnUnknownPathIsA500) {
  AlteredStore store;
  // Three bytes are too few to be the stored stream, so the page reads as absent.
  store.alter("/index.html", [](auto& s) { s.resize(3); });
  const EmbeddedAssets assets(store.data);
  // The body names the decoded path without its leading slash, its query or a trailing slash. The
  // root names index.html and "a%2Fb/" names a/b.
  for (const auto& [url, path] :
       {std::pair{"app://localhost/js/nothing.js?v=1", "js/nothing.js"},
        std::pair{"app://localhost/", "index.html"}, std::pair{"app://localhost/a%2Fb/", "a/b"}}) {
    const auto answer = serve_asset(assets, kContentSecurityPolicy, url);
    // A missing page is a server error, since no fallback remains.
    EXPECT_EQ(answer.status, 500) << url;
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.body, std::string("asset not found: ") + path);
    // The origin header is still sent with the error.
    EXPECT_EQ(answer.allow_origin, "app://localhost");
    // The plain-text error carries no policy.
    EXPECT_TRUE(answer.content_security_policy.empty());
  }
  // Files that are still readable are served as before.
  EXPECT_EQ(serve_asset(assets, kContentSecurityPolicy, "app://localhost/css/style.css").status, 200);
}

}  // namespace
}  // namespace tarnwick::shell
