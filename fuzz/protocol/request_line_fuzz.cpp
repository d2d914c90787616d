// Feeds arbitrary bytes to the request-line reader, and, as the error text of a reply, to the
// reply writer: neither may crash, and every reply line must be one valid JSON object. The
// reader, which reads the envelope as it parses, must agree with the envelope's record reader.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto envelope = tarnwick::request_protocol::parse_envelope(line);
  if (envelope) {
    // What was accepted is plain JSON: the same line parses as a whole document.
    if (!nlohmann::json::accept(line)) std::abort();
  }
  if (line.find('\0') == std::string_view::npos) {
    const auto recorded = tarnwick::json::read<tarnwick::request_protocol::RequestEnvelope>(line);
    if (envelope.has_value() != recorded.has_value()) std::abort();
    if (envelope && (envelope->auth != recorded->auth || envelope->request != recorded->request))
      std::abort();
  }

  const auto reply = tarnwick::request_protocol::write_response_line(
      tarnwick::request_protocol::Response::failure(std::string(line)));
  if (reply.empty() || reply.back() != '\n') std::abort();
  const auto body = std::string_view(reply).substr(0, reply.size() - 1);
  if (body.find('\n') != std::string_view::npos) std::abort();
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 5 || !parsed["error"].is_string())
    std::abort();
  return 0;
}
