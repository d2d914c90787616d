#pragma once
// Whole numbers written in decimal, read strictly.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::text {

// Decimal unsigned integer up to `max`, an optional leading '+', nothing else (no trimming).
// The error names the cause (nothing to read, a character that is no digit, a value above `max`),
// the first one met from left to right.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tarnwick::text
