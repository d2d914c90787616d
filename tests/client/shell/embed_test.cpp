// The build step that embeds the page and the icon: the web domain put into the page script, the
// hashes of scripts and inline scripts, the perfect-hash index, the icon decoder, and the tool's
// output, which must not depend on when or how often it runs.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/shell/embed/icon_file.hpp"
#include "client/shell/embed/page_store.hpp"
#include "client/shell/embed/perfect_index.hpp"
#include "client/shell/perfect_hash.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"

namespace tarnwick::shell::embed {
namespace {

namespace fs = std::filesystem;
// TW_SOURCE_DIR is the source root; the committed icon files and the web folder are read from
// under it.
const fs::path kSource = TW_SOURCE_DIR;

// Parent folders are created first so nested paths such as js/app.js can be written; binary mode
// keeps the bytes exactly as given.
void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The buffer is sized to the expected length. BrotliDecoderDecompress overwrites out_size with the
// number of bytes it actually produced, and a failed decode returns marker text for the caller's
// comparison to report.
std::string decompressed(const std::string& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not a stream)";
  }
  // The string is cut to the decoded length, so a short stream fails the comparison instead of
  // matching through padding zeros.
  out.resize(out_size);
  return out;
}

// Only the literal in the WEB_DOMAIN declaration is replaced; the same domain in the comment and
// in another constant stays untouched.
TEST(WebDomain, OnlyTheDeclaredLiteralChanges) {
  const std::string script =
      "// see tarnwick.com\nconst WEB_DOMAIN = 'tarnwick.com';\nconst x = 'tarnwick.com';\n";
  const auto out = with_web_domain(script, "vpn.example.net");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "// see tarnwick.com\nconst WEB_DOMAIN = 'vpn.example.net';\nconst x = 'tarnwick.com';\n");

  // Refused domains include a quote-breaking payload, an empty label, a leading or trailing dot, a
  // hyphen at the edge of a label, a space, and non-ASCII bytes.
  for (const std::string_view bad :
       {"", "evil.com';alert(1);//", "a..b", ".a", "a.", "-a.com", "a-.com", "a b.com", "caf\xC3\xA9.fr"}) {
    EXPECT_FALSE(with_web_domain(script, bad).has_value()) << bad;
  }
  // The script must declare WEB_DOMAIN exactly once, with the literal on one line; no declaration,
  // two declarations, or a line break inside the quotes all fail.
  for (const std::string_view bad_script :
       {"const DOMAIN = 'x';", "const WEB_DOMAIN = 'a';\nconst WEB_DOMAIN = 'b';",
        "const WEB_DOMAIN = 'a\n';"}) {
    EXPECT_FALSE(with_web_domain(bad_script, "example.org").has_value()) << bad_script;
  }
}

TEST(InlineScripts, OnlyScriptElementsWithoutSourceAreHashed) {
  struct Case {
    std::string_view html;
    std::vector<std::string> hashes;
  };
  // These cases cover the src attribute in quoted and unquoted form, case-insensitive tags and a
  // closing tag with a space, '>' inside a quoted attribute, data-src not counting as src, scripts
  // inside HTML comments, and <scripts> not being a script element. Bodies are hashed verbatim,
  // whitespace included.
  const Case cases[] = {
      {"<p>no script</p>", {}},
      {"<script src=\"js/app.js\"></script><script src=js/x.js></script>", {}},
      {"<script>go()</script>", {csp_hash("go()")}},
      {"<SCRIPT type=\"module\">\n a </Script >", {csp_hash("\n a ")}},
      {"<script data-x=\"a>b\">y</script>", {csp_hash("y")}},
      {"<script data-src=\"x.js\">z</script>", {csp_hash("z")}},
      {"<!-- <script>old()</script> --><script>now()</script>", {csp_hash("now()")}},
      {"<scripts>not one</scripts><script>a</script><script>b</script>", {csp_hash("a"), csp_hash("b")}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_script_hashes(c.html), c.hashes) << c.html;
  // A known digest, so the form itself is checked, not only its consistency.
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(PageStore, KeysBytesHashesAndStreamsOfAFolder) {
  test_support::TempDir dir("tw-embed");
  const std::string app = "const WEB_DOMAIN = 'tarnwick.com';\n";
  write(dir.path() / "index.html",
        "<!DOCTYPE html><script>boot()</script><script src=\"js/app.js\"></script>");
  write(dir.path() / "js/app.js", app);
  write(dir.path() / "js/b.js", "b();");
  write(dir.path() / "Docs/Read Me.TXT", std::string(5000, 'x'));
  write(dir.path() / "about.html", "<p>about</p>");

  // Files are sorted by key, which is the path with a leading slash, in byte order; "/Docs/..."
  // comes before "/about.html" because 'D' sorts below 'a'.
  const auto store = build_page_store(dir.path(), "example.org");
  ASSERT_TRUE(store.has_value()) << store.error();
  std::vector<std::string> keys;
  for (const auto& file : store->files) {
    keys.push_back(file.key);
    EXPECT_EQ(decompressed(file.brotli, file.bytes.size()), file.bytes) << file.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/Docs/Read Me.TXT", "/about.html", "/index.html", "/js/app.js",
                                            "/js/b.js"}));
  // The 5000 repeated 'x' bytes compress to fewer than 100 bytes.
  EXPECT_LT(store->files[0].brotli.size(), 100u);  // text is stored compressed
  // In the sorted order, index 3 is /js/app.js, whose declared literal now carries the requested
  // domain.
  EXPECT_EQ(store->files[3].bytes, "const WEB_DOMAIN = 'example.org';\n");
  // The script hashes cover the .js files in key order, taken after the domain has been put in.
  // Pages pair each .html file with its inline-script hashes.
  EXPECT_EQ(store->script_hashes,
            (std::vector<std::string>{csp_hash("const WEB_DOMAIN = 'example.org';\n"), csp_hash("b();")}));
  using Pages = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(store->pages, (Pages{{"/about.html", {}}, {"/index.html", {csp_hash("boot()")}}}));

  // Once js/app.js is gone, the build fails and its message names that key. A folder that does not
  // exist fails too.
  fs::remove(dir.path() / "js/app.js");
  const auto without_script = build_page_store(dir.path(), "example.org");
  ASSERT_FALSE(without_script.has_value());
  EXPECT_NE(without_script.error().find("/js/app.js"), std::string::npos);
  EXPECT_FALSE(build_page_store(dir.path() / "absent", "example.org").has_value());
}

TEST(PerfectIndex, EveryKeyHasASlotOfItsOwn) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("/js/i18n/" + std::to_string(i) + ".js");
  // Each prefix of the 300 keys is indexed on its own: none, one, fifteen, and all of them.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, keys.size()}) {
    const std::span<const std::string> some(keys.data(), count);
    const auto index = build_perfect_index(some);
    ASSERT_TRUE(index.has_value()) << count;
    const std::size_t slots = index->slots.size();
    // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two; for example 64
    // & 63 gives 0.
    EXPECT_EQ(slots & (slots - 1), 0u);
    EXPECT_GE(slots, 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(index->slots[key_slot(keys[i], index->seed, slots)], static_cast<std::int32_t>(i)) << keys[i];
    }
    // Exactly as many slots are filled as there are keys; every other slot holds a negative value.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(index->slots.begin(), index->slots.end(),
                                                     [](std::int32_t s) { return s >= 0; })),
              count);
    // A second build of the same keys gives the same seed and slots, so the generated source does
    // not vary between runs.
    const auto again = build_perfect_index(some);
    EXPECT_EQ(again->seed, index->seed);
    EXPECT_EQ(again->slots, index->slots);
  }
  // A repeated key cannot have a slot of its own, so the build is refused.
  const std::vector<std::string> twice = {"/a", "/b", "/a"};
  EXPECT_FALSE(build_perfect_index(twice).has_value());
}

// An icon file of the given directory entries and data.
std::string ico(const std::vector<std::tuple<int, std::uint32_t, std::uint32_t>>& entries,
                const std::string& data) {
  // Writes v as n little-endian bytes; for example, le(22, 4) gives the bytes 22, 0, 0, 0.
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The 6-byte header is a 2-byte zero, a 2-byte type of 1, and a 2-byte entry count.
  std::string out = le(0, 2) + le(1, 2) + le(static_cast<std::uint32_t>(entries.size()), 2);
  // Each entry takes 16 bytes: the width and height bytes (side & 0xFF, so 256 is written as 0), a
  // 2-byte zero, a 2-byte 1, 32 bits per pixel, then the data size and offset as 4 bytes each.
  for (const auto& [side, size, offset] : entries) {
    out += static_cast<char>(side & 0xFF);
    out += static_cast<char>(side & 0xFF);
    out += le(0, 2) + le(1, 2) + le(32, 2) + le(size, 4) + le(offset, 4);
  }
  return out + data;
}

TEST(IconFile, TheCommittedIconAndMalformedFiles) {
  const std::string file = test_support::read_file(kSource / "icons/icon.ico");
  // The file must hold at least the header and seven entries: 6 + 7 × 16 = 118 bytes.
  ASSERT_GE(file.size(), 6u + 7 * 16);
  // Seven PNG images, 16 to 256 pixels in this order, the first one the desktop entry's 16-pixel image.
  const int sides[] = {16, 24, 32, 48, 64, 128, 256};
  // These are the same six header bytes that ico() writes, with an entry count of 7.
  EXPECT_EQ(file.substr(0, 6), std::string("\0\0\1\0\7\0", 6));
  for (int i = 0; i < 7; ++i) {
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    // The width byte holds the side modulo 256, so the 256-pixel entry reads 0.
    EXPECT_EQ(static_cast<unsigned char>(file[entry]), sides[i] % 256);
    EXPECT_EQ(static_cast<unsigned char>(file[entry + 6]), 32);  // bits per pixel
  }
  const auto icon = first_icon_image(file);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(icon->width, 16);
  EXPECT_EQ(icon->height, 16);
  ASSERT_EQ(icon->rgba.size(), 1024u);
  // The shield covers the middle, the corners stay clear.
  EXPECT_EQ(icon->rgba[3], 0);
  // The alpha byte of the pixel at row 8, column 8 sits at (8 × 16 + 8) × 4 + 3 = 543.
  EXPECT_EQ(icon->rgba[(8 * 16 + 8) * 4 + 3], 255);

  const std::string png = test_support::read_file(kSource / "icons/hicolor/16x16/apps/tarnwick.png");
  ASSERT_FALSE(png.empty());
  // A header with one entry is 6 + 16 = 22 bytes, so offset 22 places the PNG directly after it.
  const std::string header = ico({{16, static_cast<std::uint32_t>(png.size()), 22}}, "");
  EXPECT_TRUE(first_icon_image(header + png).has_value());
  EXPECT_EQ(file.find(png), 6u + 7 * 16);  // the icon file's first image is the desktop entry's

  // Each malformed file must fail with a message containing its fragment: 10 bytes cannot hold a
  // header and an entry; type 2 replaces type 1; offset 23 makes the data end one byte past the
  // file; 'B' bytes lack the PNG form; an entry that says 32 disagrees with the 16-pixel image;
  // and a PNG cut to 60 bytes does not decode.
  const std::pair<std::string, std::string_view> broken[] = {
      {header.substr(0, 10), "too short"},
      {std::string("\0\0\2\0", 4) + header.substr(4) + png, "not an icon file"},
      {ico({{16, static_cast<std::uint32_t>(png.size()), 22 + 1}}, png), "outside"},
      {ico({{16, 40, 22}}, std::string(40, 'B')), "not stored as PNG"},
      {ico({{32, static_cast<std::uint32_t>(png.size()), 22}}, png), "differs"},
      {ico({{16, 60, 22}}, png.substr(0, 60)), "does not decode"},
  };
  for (const auto& [bytes, why] : broken) {
    const auto result = first_icon_image(bytes);
    ASSERT_FALSE(result.has_value()) << why;
    EXPECT_NE(result.error().find(why), std::string::npos) << result.error();
  }
}

TEST(IconFile, EveryImageIsDecodedInTheFilesOrderAndOneBadImageFailsThem) {
  const std::string file = test_support::read_file(kSource / "icons/icon.ico");
  // Every image is decoded, not just the first. Each must be square, hold width × height × 4
  // bytes, and be opaque at its centre.
  const auto images = icon_images(file);
  ASSERT_TRUE(images.has_value()) << images.error();
  std::vector<int> sides;
  for (const auto& image : *images) {
    sides.push_back(image.width);
    EXPECT_EQ(image.height, image.width);
    EXPECT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width) * image.height * 4);
    // The shield covers the middle at every size.
    EXPECT_EQ(image.rgba[(static_cast<std::size_t>(image.width) / 2 * image.width + image.width / 2) * 4 + 3],
              255);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  const std::string png = test_support::read_file(kSource / "icons/hicolor/16x16/apps/tarnwick.png");
  const auto size = static_cast<std::uint32_t>(png.size());
  // Two entries take 6 + 2 × 16 = 38 header bytes, so the second image starts at 38 plus the PNG
  // size. Writing 2 into the low byte of the count, at offset 4, announces an entry the file does
  // not contain.
  const std::pair<std::string, std::string_view> broken[] = {
      // The second image is not PNG, or its entry is missing from the directory.
      {ico({{16, size, 38}, {16, 40, 38 + size}}, png + std::string(40, 'B')),
       "image 2 is not stored as PNG"},
      {ico({{16, size, 22}}, "").replace(4, 1, "\2"), "too short"},
  };
  for (const auto& [bytes, why] : broken) {
    const auto result = icon_images(bytes);
    ASSERT_FALSE(result.has_value()) << why;
    EXPECT_NE(result.error().find(why), std::string::npos) << result.error();
  }
}

TEST(EmbedTool, SameInputsGiveTheSameSourceAndAFailureWritesNothing) {
  test_support::TempDir dir("tw-embed-tool");
  const fs::path first = dir.path() / "first.cpp", second = dir.path() / "second.cpp";
  const std::string domain = TARNWICK_WEB_DOMAIN;
  // The page subcommand takes the web folder, the domain and the output path. Two runs with the
  // same inputs must write identical text, and that text must equal the copy the build generated.
  ASSERT_EQ(test_support::run({TW_EMBED_TOOL, "page", (kSource / "web").string(), domain, first.string()})
                .exit_code,
            0);
  ASSERT_EQ(test_support::run({TW_EMBED_TOOL, "page", (kSource / "web").string(), domain, second.string()})
                .exit_code,
            0);
  const std::string text = test_support::read_file(first);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, test_support::read_file(second));
  EXPECT_EQ(text, test_support::read_file(TW_EMBEDDED_PAGE));  // the build's own copy

  const fs::path failed = dir.path() / "failed.cpp";
  const auto bad =
      test_support::run({TW_EMBED_TOOL, "page", (kSource / "web").string(), "bad domain", failed.string()});
  // An invalid domain makes the tool exit with 1, and stderr says why.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("not a host name"), std::string::npos) << bad.err;
  // The icon subcommand given an HTML file fails with exit code 1.
  const auto bad_icon =
      test_support::run({TW_EMBED_TOOL, "icon", (kSource / "web/index.html").string(), failed.string()});
  EXPECT_EQ(bad_icon.exit_code, 1);
  // Only first.cpp and second.cpp are in the folder, so neither failed run left a failed.cpp
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tarnwick::shell::embed
