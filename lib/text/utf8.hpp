#pragma once
// UTF-8 as outside text arrives: lenient decoding for what must always be readable, strict
// checking for what must be exact, and trimming by the Unicode White_Space property.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::text {

// Valid UTF-8 with each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Empty when `bytes` is valid UTF-8, else a description of the first fault, such as
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_fault(std::string_view bytes);

// `text` (valid UTF-8) without White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view text);

// Length in bytes of the White_Space character that starts at byte `at` of `text`, or 0 when
// another character, an ill-formed sequence or the end of the text stands there.
std::size_t unicode_space_at(std::string_view text, std::size_t at);

}  // namespace tarnwick::text
