#pragma once
// Compact JSON text for values handed to the page: the escapes and number forms it relies on.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::json {

// A JSON string: `"` and `\` escaped, \b \t \n \f \r, other characters below U+0020 as \u00xx
// (lower-case hex), everything else (the solidus, non-ASCII UTF-8) as it is.
void append_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back to the same double; a whole value keeps ".0".
// Fixed notation from 1e-7 up to 1e21, exponent notation beyond.
void append_double(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_bool(std::string& out, bool value);

}  // namespace tarnwick::json
