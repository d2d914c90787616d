// The reader must accept exactly the texts nlohmann's own parser accepts, apart from two that
// nlohmann lets through and JSON does not allow: a leading byte-order mark, and anything after a
// NUL byte (which nlohmann takes for the end of the input). Every fault it reports must name a
// line inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/record.hpp"

namespace json = tarnwick::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::read<nlohmann::json>(text);
  const bool bom = !text.empty() && static_cast<unsigned char>(text[0]) == 0xEF;
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool reference = nlohmann::json::accept(text) && !bom && !nul;
  if (value.has_value() != reference) std::abort();
  if (value) {
    if (*value != nlohmann::json::parse(text)) std::abort();
    return 0;
  }
  const std::string& error = value.error();
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) std::abort();
  const auto column_at = error.find(" column ", at);
  const std::size_t line = std::stoul(error.substr(at + 9, column_at - at - 9));
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (line < 1 || line > lines) std::abort();
  return 0;
}
