#include "protocol/protocol.hpp"

#include "lib/text/utf8.hpp"

namespace tarnwick::request_protocol {

std::string_view request_name(const Request& request) {
  return std::visit([]<class T>(const T&) { return json::Record<T>::name; }, request);
}

std::expected<std::string, std::string> write_request_line(std::string_view auth, const Request& request) {
  std::string out = json::write(RequestEnvelope{std::string(auth), request});
  // Strict: a text that is not UTF-8 cannot be carried, and is refused rather than altered. All
  // else on the line is ASCII, so the line is UTF-8 exactly when its texts are.
  if (auto fault = text::utf8_fault(out)) return std::unexpected(std::move(*fault));
  out += '\n';
  return out;
}

std::string write_response_line(const Response& response) {
  std::string out;
  if (response.error && text::utf8_fault(*response.error)) {
    Response readable = response;
    readable.error = text::decode_lossy(*response.error);
    out = json::write(readable);
  } else {
    out = json::write(response);
  }
  out += '\n';
  return out;
}

std::expected<Response, std::string> parse_response(std::string_view line) {
  return json::read<Response>(line);
}

}  // namespace tarnwick::request_protocol
