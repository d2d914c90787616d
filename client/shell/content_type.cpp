/*
 * Decides an answer's content type from the body first and the path second: sniff tries a table of
 * binary signatures against the body's first bytes, in table order, then looks for markup after
 * leading white space. content_type ignores a plain-text verdict and falls back to a table of file
 * endings, and finally to "text/html".
 */
#include "client/shell/content_type.hpp"

#include <array>
#include <optional>
#include <utility>

namespace tarnwick::shell {
namespace {

using namespace std::string_view_literals;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Only ASCII letters change, so comparing against the upper-case openings ignores case for ASCII
// alone.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Markup openings after leading white space, letters in any case, each followed by a space or ">"
// (a lone "<B" or "<P" would otherwise claim any text that starts with "<Bar").
constexpr std::array kMarkupOpenings = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

std::optional<std::string_view> sniff_markup(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_space(body[start])) ++start;
  const std::string_view rest = body.substr(start);
  for (const std::string_view opening : kMarkupOpenings) {
    // The body must hold at least one byte past the opening for the space-or-">" check, so a body
    // that is exactly "<HTML" does not match.
    if (rest.size() <= opening.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < opening.size() && same; ++i) same = upper(rest[i]) == opening[i];
    const char next = rest[opening.size()];
    // "  <html>" skips two spaces, uppercases to "<HTML" and finds ">", so it is HTML; "<Bar"
    // matches "<B" but "a" follows, so later openings are tried.
    if (same && (next == ' ' || next == '>')) return "text/html";
  }
  // Unlike the openings, this test is case-sensitive and needs no following character.
  if (rest.starts_with("<?xml")) return "text/xml";
  return std::nullopt;
}

// A pattern for the first bytes of a body; when `mask` is given it has one character per byte of
// `bytes`, and in the WebP entry its stars skip the four RIFF length bytes.
struct Signature {
  std::string_view bytes;  // '*' in `mask` positions matches any byte
  std::string_view mask;   // empty: every byte must match
  std::string_view type;
};

// Binary signatures at the start of the body. The byte-order marks sniff as plain text, which is
// no answer: such a body is typed by its ending.
constexpr std::array kSignatures = {
    Signature{"\xEF\xBB\xBF"sv, ""sv, "text/plain"sv},
    Signature{"\xFE\xFF"sv, ""sv, "text/plain"sv},
    Signature{"\xFF\xFE"sv, ""sv, "text/plain"sv},
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "....****......"sv, "image/webp"sv},
    Signature{"\0\0\1\0"sv, ""sv, "image/x-icon"sv},
    Signature{"\0\0\2\0"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"wOFF"sv, ""sv, "application/font-woff"sv},
    Signature{"wOF2"sv, ""sv, "application/font-woff"sv},
    Signature{"OTTO"sv, ""sv, "font/otf"sv},
    Signature{"\0\1\0\0"sv, ""sv, "font/ttf"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/gzip"sv},
    Signature{"PK\3\4"sv, ""sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"OggS\0"sv, ""sv, "application/ogg"sv},
    Signature{"ID3"sv, ""sv, "audio/mpeg"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    Signature{"\0asm"sv, ""sv, "application/wasm"sv},
};

std::optional<std::string_view> sniff(std::string_view body) {
  for (const Signature& signature : kSignatures) {
    // A body shorter than a signature cannot match it; the first match wins, and markup is tried
    // only when no signature matches.
    if (body.size() < signature.bytes.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < signature.bytes.size() && same; ++i) {
      same = (!signature.mask.empty() && signature.mask[i] == '*') || body[i] == signature.bytes[i];
    }
    if (same) return signature.type;
  }
  return sniff_markup(body);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kEndings = {{
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
}};

}  // namespace

std::string_view content_type(std::string_view path, std::string_view body) {
  // "logo.svg" skips sniffing and gets "image/svg+xml" from its ending.
  if (!path.ends_with(".svg")) {
    const auto sniffed = sniff(body);
    // A body that starts with a byte-order mark sniffs as "text/plain" and is therefore typed by
    // its ending.
    if (sniffed && *sniffed != "text/plain") return *sniffed;
  }
  // The ending is what follows the last "." of the last segment; a name without one has none.
  const std::size_t segment = path.find_last_of("/\\");
  const std::string_view name = segment == std::string_view::npos ? path : path.substr(segment + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ending = name.substr(dot + 1);
    for (const auto& [known, type] : kEndings) {
      // Case-sensitive: "APP.JS" matches nothing and ends as "text/html", and "/v1.2/file" has no
      // ending because its last "." lies in an earlier segment.
      if (ending == known) return type;
    }
  }
  return "text/html";
}

}  // namespace tarnwick::shell
