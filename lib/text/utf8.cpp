/*
 * Classifies bytes into UTF-8 sequences by the well-formed ranges, and builds lenient decoding,
 * strict checking and White_Space trimming on that one classifier, next_sequence. Each caller
 * advances by the length it returns, so an ill-formed run is taken as one unit and the walk always
 * moves forward. next_sequence needs i below the text's size.
 */
#include "lib/text/utf8.hpp"

#include <cstdint>

namespace tarnwick::text {
namespace {

struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal ill-formed subpart
  bool valid;
  bool truncated;  // ill-formed only because the text ended
};

// The well-formed byte sequences of Unicode's table 3-7.
Sequence next_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {1, true, false};
  std::size_t need;
  // Only the second byte's range depends on the lead: E0 and F0 raise its floor to refuse overlong
  // forms, and ED and F4 lower its ceiling to refuse surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Bytes 0x80-0xC1 and 0xF5-0xFF never start a character, so each is taken alone.
    return {1, false, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    // A failure at byte k takes bytes 0..k-1 as the ill-formed subpart. E0 80 therefore yields one
    // replacement for E0 and another for the stray 80.
    if (b < lo || b > hi) return {k, false, false};
  }
  return {need, true, false};
}

// Meant only for a well-formed sequence of this length: it strips the lead's marker bits and the
// 10 prefix of each continuation byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = next_sequence(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = next_sequence(bytes, i);
    if (!seq.valid) {
      if (seq.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(seq.length) + " bytes from index " +
             std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::size_t unicode_space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const Sequence seq = next_sequence(text, at);
  return seq.valid && is_white_space(decode_at(text, at, seq.length)) ? seq.length : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading White_Space is consumed one whole character at a time until something else stands at
  // begin.
  std::size_t begin = 0;
  while (const std::size_t space = unicode_space_at(text, begin)) begin += space;
  std::size_t end = text.size();
  // The backward scan stops at begin, so it never crosses into the trimmed prefix. For "a" C2 A0
  // it stops at C2, which decodes to U+00A0 and ends exactly at end, so end drops to 1. A text
  // that is all White_Space leaves begin at its size and skips this loop.
  while (end > begin) {
    std::size_t start = end - 1;  // back up to the lead byte of the last character
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Sequence seq = next_sequence(text, start);
    if (!seq.valid || start + seq.length != end || !is_white_space(decode_at(text, start, seq.length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarnwick::text
