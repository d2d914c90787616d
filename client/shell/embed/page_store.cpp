/*
 * Turns a page folder into a PageStore. Every regular file is keyed by its path below the folder
 * with a leading slash, and the files are sorted by key. The web domain is put into the page
 * script. Each file then gets a CSP hash if it is a script, its inline-script hashes if it is an
 * HTML page, and a Brotli stream that is checked by decompressing it. Inline scripts are found by
 * a small tag reader that skips comments and respects quoted attribute values.
 */
#include "client/shell/embed/page_store.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lib/text/base64.hpp"
#include "platform/errors/os_error.hpp"

namespace tarnwick::shell::embed {
namespace {

// Matched byte for byte, so a declaration with other spacing or quotes is not found.
constexpr std::string_view kDomainDeclaration = "const WEB_DOMAIN = '";

// A host name the page script can hold in a quoted literal: dot-separated labels of letters,
// digits and inner hyphens. Anything else could end the literal and change the script.
bool is_host_name(std::string_view name) {
  // 253 is the longest DNS name. Each label is checked at its dot or at the end of the text, when
  // `label` holds its length.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // Rejects an empty label (a leading, trailing or double dot), one over 63 characters, and a
      // hyphen at its end or start; in "a-.b", at i = 2 the label length is 2 and name[1] is '-',
      // so it fails.
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
    ++label;
  }
  return true;
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read error counts; reaching the end of the file is expected.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return bytes;
}

std::expected<std::string, std::string> compress(const std::string& bytes, const std::string& key) {
  // The encoder's bound for this input size; out_size goes in as the capacity and comes back as
  // the stream's length.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("brotli could not compress " + key);
  }
  out.resize(out_size);
  // The stream is checked here so that a fault of the encoder shows in the build, not in the page.
  std::string back(bytes.size(), '\0');
  // The capacity is exactly the original size, so a stream that would yield more bytes does not
  // succeed; the size and byte comparisons catch one that yields fewer or different bytes.
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes) {
    return std::unexpected("brotli stream of " + key + " does not give the file back");
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lower case) in `text` from `from`, letters compared without case.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Only `text` is folded, so `needle` must already be lower case to match.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// End of the start tag whose attributes begin at `from`: the first '>' outside quotes.
std::size_t tag_end(std::string_view html, std::size_t from) {
  // Holds the open quote, or 0 outside quotes, so a '>' in a value such as title="a>b" does not
  // end the tag.
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Walks attributes as a start tag spells them: skip spaces and slashes, read a name up to a space,
// '=' or '/', then skip an optional value, quoted or bare. Names are compared without case, so SRC
// counts.
bool has_src_attribute(std::string_view attributes) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (is_html_space(attributes[i]) || attributes[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attributes.size() && !is_html_space(attributes[i]) && attributes[i] != '=' &&
           attributes[i] != '/')
      ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name += lower(attributes[k]);
    if (name == "src") return true;
    while (i < attributes.size() && is_html_space(attributes[i])) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && is_html_space(attributes[i])) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        while (i < attributes.size() && attributes[i] != quote) ++i;
        // Steps past the closing quote, or past the end when the value is unclosed, which ends the
        // outer loop.
        ++i;
      } else {
        while (i < attributes.size() && !is_html_space(attributes[i])) ++i;
      }
    }
    if (i == name_start) ++i;  // a stray character: step over it
  }
  return false;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// A Content-Security-Policy source expression: the SHA-256 digest in base64 inside single quotes.
std::string csp_hash(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return "'sha256-" + text::encode_base64(digest) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while (pos < html.size()) {
    // When no comment remains this is npos, which never compares below a found script.
    const std::size_t comment = html.find("<!--", pos);
    const std::size_t script = find_nocase(html, "<script", pos);
    if (script == std::string_view::npos) break;
    // E.g. "<!-- <script>x</script> -->": the comment starts first, so the scan resumes after its
    // "-->" and the script is not hashed.
    if (comment < script) {  // a commented-out script never runs
      const std::size_t comment_end = html.find("-->", comment + 4);
      if (comment_end == std::string_view::npos) break;
      pos = comment_end + 3;
      continue;
    }
    // 7 is the length of "<script"; the next character must be a space, '>' or '/' for this to be
    // a script element.
    const std::size_t attributes = script + 7;
    if (attributes < html.size() && !is_html_space(html[attributes]) && html[attributes] != '>' &&
        html[attributes] != '/') {
      pos = attributes;  // another element, such as <scripts>
      continue;
    }
    const std::size_t open_end = tag_end(html, attributes);
    if (open_end == std::string_view::npos) break;
    const std::size_t body = open_end + 1;
    std::size_t close = find_nocase(html, "</script", body);
    if (close == std::string_view::npos) close = html.size();
    if (!has_src_attribute(html.substr(attributes, open_end - attributes))) {
      // The hash covers the body exactly, from after '>' up to "</script", whitespace included.
      hashes.push_back(csp_hash(html.substr(body, close - body)));
    }
    pos = close;
  }
  return hashes;
}

std::expected<std::string, std::string> with_web_domain(std::string_view script,
                                                        std::string_view web_domain) {
  if (!is_host_name(web_domain)) {
    return std::unexpected("the web domain \"" + std::string(web_domain) + "\" is not a host name");
  }
  const std::size_t at = script.find(kDomainDeclaration);
  // The second search starts one past the first match, so two declarations fail instead of only
  // the first being changed.
  if (at == std::string_view::npos || script.find(kDomainDeclaration, at + 1) != std::string_view::npos) {
    return std::unexpected("the page script must declare " + std::string(kDomainDeclaration) +
                           "…' exactly once");
  }
  const std::size_t start = at + kDomainDeclaration.size();
  // The literal must close on its own line; a newline before any quote means it is unterminated.
  const std::size_t end = script.find_first_of("'\n", start);
  if (end == std::string_view::npos || script[end] != '\'') {
    return std::unexpected("the page script's domain literal is not closed on its line");
  }
  // Keeps everything up to the opening quote, adds the domain, then the rest from the closing
  // quote: "const WEB_DOMAIN = 'old';" with x.test becomes "const WEB_DOMAIN = 'x.test';".
  std::string out(script.substr(0, start));
  out += web_domain;
  out += script.substr(end);
  return out;
}

std::expected<PageStore, std::string> build_page_store(const std::filesystem::path& folder,
                                                       std::string_view web_domain) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  // Iterator errors end the loop through ec instead of throwing; an entry whose type cannot be
  // read also sets ec and ends the listing.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot list " + folder.string() + ": " + platform::system_error_text(ec));

  PageStore store;
  for (const auto& file : found) {
    PageFile entry;
    // E.g. <folder>/js/app.js gives "/js/app.js"; generic_string writes '/' as the separator on
    // every platform.
    entry.key = "/" + file.lexically_relative(folder).generic_string();
    auto bytes = read_whole(file);
    if (!bytes) return std::unexpected(bytes.error());
    entry.bytes = std::move(*bytes);
    store.files.push_back(std::move(entry));
  }
  // Sorted by key bytes, so the same folder gives the same store whatever order the listing came
  // in.
  std::sort(store.files.begin(), store.files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });

  bool page_script_seen = false;
  for (auto& file : store.files) {
    if (file.key == kPageScriptKey) {
      auto substituted = with_web_domain(file.bytes, web_domain);
      if (!substituted) return std::unexpected(std::string(kPageScriptKey) + ": " + substituted.error());
      file.bytes = std::move(*substituted);
      page_script_seen = true;
    }
    // Hashed after the substitution: the policy must admit the script exactly as it is served.
    if (ends_with(file.key, ".js")) store.script_hashes.push_back(csp_hash(file.bytes));
    if (ends_with(file.key, ".html")) store.pages.emplace_back(file.key, inline_script_hashes(file.bytes));
    auto brotli = compress(file.bytes, file.key);
    if (!brotli) return std::unexpected(brotli.error());
    file.brotli = std::move(*brotli);
  }
  if (!page_script_seen) {
    return std::unexpected(folder.string() + " holds no " + std::string(kPageScriptKey) +
                           " to carry the web domain");
  }
  return store;
}

}  // namespace tarnwick::shell::embed
